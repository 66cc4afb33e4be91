// Anchor translation unit so the library always has at least one object.
namespace tovrin {
const char* coreLibraryName() { return "TovrinCore"; }
}  // namespace tovrin
