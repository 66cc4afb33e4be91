#include "clients/OneShotASRSession.h"

#include <QNetworkRequest>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "clients/HttpSupport.h"
#include "core/JsonCodec.h"
#include "core/WAVEncoder.h"

namespace tovrin::clients {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kOptionsMember = "asr_options";
constexpr const char* kDataPrefix = "data:audio/wav;base64,";

std::optional<std::string> stringMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

[[noreturn]] void throwASR(ASRError e) { throw ASRException(std::move(e)); }

std::size_t base64Size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Standard base64 with padding. Qt's encoder manages about 200 MB/s, which made the
// encoding most of a long take's request time; two characters per 12-bit lookup run
// several times faster.
char* encodeBase64(std::span<const std::uint8_t> in, char* out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const auto pairs = [] {
    std::array<std::array<char, 2>, 4096> table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return table;
  }();
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    const auto& hi = pairs[v >> 12];
    const auto& lo = pairs[v & 0xfff];
    out[0] = hi[0];
    out[1] = hi[1];
    out[2] = lo[0];
    out[3] = lo[1];
    out += 4;
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

}  // namespace

OneShotASRSession::OneShotASRSession(QUrl baseURL, std::string model, std::string apiKey, ASRSessionConfig config,
                                     QNetworkAccessManager*, QObject* parent,
                                     std::chrono::milliseconds requestTimeout,
                                     std::chrono::milliseconds requestDeadline)
    : ASRSession(parent),
      baseURL_(std::move(baseURL)),
      model_(std::move(model)),
      apiKey_(std::move(apiKey)),
      config_(std::move(config)),
      requestTimeout_(requestTimeout),
      requestDeadline_(requestDeadline) {
  finishPartials();  // no live results on this path
}

QCoro::Task<void> OneShotASRSession::send(PCMChunk chunk) {
  buffer_.append(reinterpret_cast<const char*>(chunk.pcm16k.data()), static_cast<qsizetype>(chunk.pcm16k.size()));
  co_return;
}

QCoro::Task<void> OneShotASRSession::cancel() {
  buffer_.clear();
  // The service would answer (and bill) a request nobody waits for: it ends here. The
  // request resumes inside the call, so it runs on a copy.
  if (inFlight_)
    if (const auto abort = std::exchange(inFlight_->abort, nullptr)) abort();
  co_return;
}

QByteArray OneShotASRSession::requestBody(const QByteArray& pcm, const std::string& model,
                                          const ASRSessionConfig& config) {
  const std::vector<std::uint8_t> wav = WAVEncoder::wrap(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.constData()),
                                    static_cast<std::size_t>(pcm.size())),
      16000, 1, 16);

  Json options = Json::object();
  options["enable_itn"] = config.enableITN;
  if (config.languageHints.size() == 1) options["language"] = config.languageHints.front();

  Json systemPart = Json::object();
  systemPart["type"] = "text";
  systemPart["text"] = config.contextText.value_or("");
  Json system = Json::object();
  system["role"] = "system";
  system["content"] = Json::array({systemPart});

  Json audio = Json::object();
  audio["data"] = kDataPrefix;  // the base64 text is spliced in below
  audio["format"] = "wav";
  Json userPart = Json::object();
  userPart["type"] = "input_audio";
  userPart["input_audio"] = std::move(audio);
  Json user = Json::object();
  user["role"] = "user";
  user["content"] = Json::array({userPart});

  Json body = Json::object();
  body["model"] = model;
  body[kOptionsMember] = std::move(options);
  body["messages"] = Json::array({system, user});
  const std::string skeleton = json::dump(body);

  // The audio is tens of megabytes for a long take: encode its base64 (which needs no
  // escaping) straight into the serialized text rather than copying it through the JSON
  // value. The user's audio part is the last occurrence: only fixed members follow it.
  const std::string marker = std::string("\"") + kDataPrefix + "\"";
  const std::size_t at = skeleton.rfind(marker) + marker.size() - 1;
  QByteArray out(static_cast<qsizetype>(skeleton.size() + base64Size(wav.size())), Qt::Uninitialized);
  char* cursor = std::copy_n(skeleton.data(), at, out.data());
  cursor = encodeBase64(wav, cursor);
  std::copy(skeleton.begin() + static_cast<std::ptrdiff_t>(at), skeleton.end(), cursor);
  return out;
}

ASRError OneShotASRSession::mapHTTPError(int status, const QByteArray& data) {
  std::string code = std::to_string(status);
  std::string message;
  const Json j = Json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    const auto err = j.find("error");
    const Json errorObject = (err != j.end() && err->is_object()) ? *err : Json::object();
    if (auto c = stringMember(errorObject, "code")) {
      code = *c;
    } else if (auto top = stringMember(j, "code")) {
      code = *top;
    }
    if (auto m = stringMember(errorObject, "message")) {
      message = *m;
    } else if (auto top = stringMember(j, "message")) {
      message = *top;
    }
  }
  switch (status) {
    case 401:
    case 403:
      return ASRError::unauthorized();
    case 402:
      return ASRError::accountIssue(code);
    case 429:
      return ASRError::rateLimited(std::nullopt);
    default:
      break;
  }
  std::string lower = code;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("arrear") != std::string::npos || lower.find("quota") != std::string::npos) {
    return ASRError::accountIssue(code);
  }
  return ASRError::taskFailed(code, message);
}

std::string OneShotASRSession::parseTranscript(const QByteArray& data) {
  // Text that is not JSON is the parser's own failure (json::JsonDecodeError), not an ASRError.
  const Json j = json::parse(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
  const ASRError noMessage = ASRError::taskFailed("decode", "响应缺少 choices[0].message");
  if (!j.is_object()) throwASR(noMessage);
  const auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty()) throwASR(noMessage);
  for (const Json& c : *choices) {
    if (!c.is_object()) throwASR(noMessage);
  }
  const Json& first = choices->front();
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) throwASR(noMessage);
  const auto content = message->find("content");
  if (content != message->end() && content->is_string()) return content->get<std::string>();
  if (content != message->end() && content->is_array() &&
      std::all_of(content->begin(), content->end(), [](const Json& p) { return p.is_object(); })) {
    std::string text;
    for (const Json& part : *content) {
      if (auto t = stringMember(part, "text")) text += *t;
    }
    return text;
  }
  throwASR(ASRError::taskFailed("decode", "无法解析 content"));
}

QCoro::Task<ASRResult> OneShotASRSession::finish() {
  const QByteArray pcm = buffer_;
  if (pcm.isEmpty()) co_return ASRResult{"", 0};
  const double seconds = ASRResult::audioSecondsFor(static_cast<std::size_t>(pcm.size()));
  const QByteArray body = requestBody(pcm, model_, config_);

  QNetworkRequest request = makeBaseRequest(appendingPathComponent(baseURL_, QStringLiteral("chat/completions")));
  request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(apiKey_));
  request.setRawHeader("Content-Type", "application/json");
  request.setTransferTimeout(static_cast<int>(requestTimeout_.count()));
  RequestOptions options;
  options.deadline = requestDeadline_;

  // Nothing of `this` is touched after the wait: the owner may drop the session meanwhile.
  auto control = std::make_shared<RequestControl>();
  inFlight_ = control;
  options.control = control;
  const HttpExchange x = co_await performRequest(request, body, options);
  if (x.transportError) throwASR(ASRError::network(x.transportError->toStdString()));
  if (x.status && (*x.status < 200 || *x.status > 299)) throwASR(mapHTTPError(*x.status, x.body));
  co_return ASRResult{parseTranscript(x.body), seconds};
}

// ---- Provider

QwenASRFlashProvider::QwenASRFlashProvider(std::string id, std::string displayName, ASRCapabilities capabilities,
                                           std::string baseURL, std::string model, std::string apiKey,
                                           QNetworkAccessManager* session,
                                           std::chrono::milliseconds requestTimeout,
                                           std::chrono::milliseconds requestDeadline)
    : id_(std::move(id)),
      displayName_(std::move(displayName)),
      capabilities_(capabilities),
      baseURL_(std::move(baseURL)),
      model_(std::move(model)),
      apiKey_(std::move(apiKey)),
      session_(session),
      requestTimeout_(requestTimeout),
      requestDeadline_(requestDeadline) {}

QCoro::Task<void> QwenASRFlashProvider::validateCredentials() const {
  if (apiKey_.empty()) throwASR(ASRError::unauthorized());
  co_return;
}

QCoro::Task<std::shared_ptr<ASRSession>> QwenASRFlashProvider::makeSession(ASRSessionConfig config) const {
  co_return std::shared_ptr<ASRSession>(
      new OneShotASRSession(QUrl(QString::fromStdString(baseURL_)), model_, apiKey_, std::move(config), session_,
                            nullptr, requestTimeout_, requestDeadline_),
      [](ASRSession* s) { s->deleteLater(); });
}

}  // namespace tovrin::clients
