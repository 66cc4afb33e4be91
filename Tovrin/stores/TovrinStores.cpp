// Anchor translation unit so the library always has at least one object.
namespace tovrin {
const char* libraryStoresName() { return "TovrinStores"; }
}  // namespace tovrin
