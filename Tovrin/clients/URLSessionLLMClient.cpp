#include "clients/URLSessionLLMClient.h"

#include <QElapsedTimer>

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/Async.h"
#include "clients/HttpSupport.h"

namespace tovrin::clients {

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void throwLLM(LLMError e) { throw LLMException(LLMFailure(std::move(e))); }
[[noreturn]] void throwOther(std::string description) {
  throw LLMException(LLMFailure(OtherLLMError{std::move(description)}));
}

std::optional<std::string> stringMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A successful reply's bytes as JSON; text that is not JSON is the parser's failure.
Json parseReply(const QByteArray& data) {
  try {
    return Json::parse(data.constData(), data.constData() + data.size());
  } catch (const nlohmann::json::exception& e) {
    throwOther(std::string("reply is not JSON: ") + e.what());
  }
}

// The exchange: send, then validate and read the chat reply.
QCoro::Task<LLMReply> chatExchange(QNetworkRequest request, QByteArray body, RequestOptions options) {
  const HttpExchange x = co_await performRequest(request, body, options);
  // The transport's deadline stands behind the call's own time-out: either is a time-out.
  if (x.pastDeadline) throwLLM(LLMError::timeout());
  if (x.transportError) throwOther(x.transportError->toStdString());
  URLSessionLLMClient::validate(x.status, x.body);
  co_return URLSessionLLMClient::parseChatContent(x.body);
}

QString headerNameForLog(const std::string& name) {
  return QString::fromLatin1(QByteArray::fromStdString(name).toPercentEncoding());
}

}  // namespace

URLSessionLLMClient::URLSessionLLMClient(QNetworkAccessManager*, async::Clock& clock) : clock_(&clock) {}

QNetworkRequest URLSessionLLMClient::makeRequest(const QString& path, const LLMProviderConfig& config,
                                                 const std::string& apiKey) {
  QString relative = path;
  if (relative.startsWith(QLatin1Char('/'))) relative.remove(0, 1);
  const QUrl url = appendingPathComponent(QUrl(QString::fromStdString(config.baseURL)), relative);
  QNetworkRequest request = makeBaseRequest(url);
  if (!apiKey.empty()) request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(apiKey));
  request.setRawHeader("Content-Type", "application/json");
  for (const auto& [name, value] : config.extraHeaders) {
    if (!isSendableHeader(name, value)) {
      qCWarning(lcNetwork, "已丢弃无法安全发送的附加请求头：%s", qPrintable(headerNameForLog(name)));
      continue;
    }
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  return request;
}

QByteArray URLSessionLLMClient::chatBody(const std::vector<ChatMessage>& messages, const LLMProviderConfig& config,
                                         double temperature, int maxTokens) {
  Json body = Json::object();
  body["model"] = config.model;
  Json list = Json::array();
  for (const ChatMessage& m : messages) {
    Json one = Json::object();
    one["role"] = m.role;
    one["content"] = m.content;
    list.push_back(std::move(one));
  }
  body["messages"] = std::move(list);
  body["temperature"] = temperature;
  body["max_tokens"] = maxTokens;
  body["stream"] = false;
  if (config.injectsDisableThinking()) body["enable_thinking"] = false;
  return QByteArray::fromStdString(json::dump(body));
}

URLSessionLLMClient::ProviderErrorBody URLSessionLLMClient::parseErrorBody(const QByteArray& data) {
  ProviderErrorBody out;
  const Json j = Json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  out.requestID = stringMember(j, "request_id");
  const auto err = j.find("error");
  if (err != j.end() && err->is_object()) {
    out.code = stringMember(*err, "code");
    if (!out.code) out.code = stringMember(*err, "type");
    out.message = stringMember(*err, "message");
  } else {
    out.code = stringMember(j, "code");
    out.message = stringMember(j, "message");
  }
  return out;
}

void URLSessionLLMClient::validate(std::optional<int> status, const QByteArray& data) {
  if (!status || (*status >= 200 && *status <= 299)) return;
  const ProviderErrorBody body = parseErrorBody(data);
  switch (*status) {
    case 401:
    case 403:
      throwLLM(LLMError::unauthorized());
    case 402:
      throwLLM(LLMError::accountIssue(body.code.value_or(kDefaultAccountIssueCode)));
    case 404:
      throwLLM(LLMError::modelNotFound());
    case 429:
      throwLLM(LLMError::rateLimited(std::nullopt));
    default:
      break;
  }
  if (body.code) {
    // The services spell their arrears codes in any case ("Arrearage", "Arrears.Overdue");
    // "quota" stays an exact match, so "Quota" alone reads as an ordinary HTTP error.
    const std::string& code = *body.code;
    std::string lower = code;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("arrear") != std::string::npos || code.find("quota") != std::string::npos) {
      throwLLM(LLMError::accountIssue(code));
    }
  }
  throwLLM(LLMError::http(*status, body.code, body.message, body.requestID));
}

LLMReply URLSessionLLMClient::parseChatContent(const QByteArray& data) {
  const Json j = parseReply(data);
  static const char* kNoMessage = "响应缺少 choices[0].message";
  if (!j.is_object()) throwLLM(LLMError::decode(kNoMessage));
  const auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty()) throwLLM(LLMError::decode(kNoMessage));
  for (const Json& c : *choices) {
    if (!c.is_object()) throwLLM(LLMError::decode(kNoMessage));
  }
  const Json& first = choices->front();
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) throwLLM(LLMError::decode(kNoMessage));

  LLMReply reply;
  reply.finishReason = stringMember(first, "finish_reason").value_or("");
  const auto content = message->find("content");
  if (content != message->end() && content->is_string()) {
    reply.text = content->get<std::string>();
    return reply;
  }
  if (content != message->end() && content->is_array() &&
      std::all_of(content->begin(), content->end(), [](const Json& p) { return p.is_object(); })) {
    for (const Json& part : *content) {
      if (auto text = stringMember(part, "text")) reply.text += *text;
    }
    return reply;
  }
  throwLLM(LLMError::decode("无法解析 message.content"));
}

std::vector<std::string> URLSessionLLMClient::parseModelList(const QByteArray& data) {
  const Json j = parseReply(data);
  static const char* kShape = "模型列表格式不符合 OpenAI list 形状";
  if (!j.is_object()) throwLLM(LLMError::decode(kShape));
  const auto list = j.find("data");
  if (list == j.end() || !list->is_array()) throwLLM(LLMError::decode(kShape));
  std::vector<std::string> ids;
  for (const Json& item : *list) {
    if (!item.is_object()) throwLLM(LLMError::decode(kShape));
    if (auto id = stringMember(item, "id")) ids.push_back(std::move(*id));
  }
  std::sort(ids.begin(), ids.end());  // plain byte order
  return ids;
}

ConnectivityReport URLSessionLLMClient::report(const LLMError& error) {
  ConnectivityReport r;
  r.modelCallable = false;
  if (auto* a = error.as<LLMError::AccountIssue>()) {
    r.keyValid = true;
    r.errorCode = a->code;
  } else if (error.is<LLMError::RateLimited>()) {
    r.keyValid = true;
    r.errorCode = "Throttling.RateQuota";
  } else if (auto* h = error.as<LLMError::Http>()) {
    r.keyValid = true;
    r.errorCode = h->code;
    r.requestID = h->requestID;
  } else if (error.is<LLMError::ModelNotFound>()) {
    r.keyValid = true;
    r.errorCode = "model_not_found";
  } else if (error.is<LLMError::Unauthorized>()) {
    r.keyValid = false;
    r.errorCode = "invalid_api_key";
  } else if (error.is<LLMError::Timeout>()) {
    r.keyValid = false;
    r.errorCode = "timeout";
  } else if (auto* d = error.as<LLMError::Decode>()) {
    r.keyValid = false;
    r.errorCode = d->description;
  } else if (auto* n = error.as<LLMError::Network>()) {
    r.keyValid = false;
    r.errorCode = n->description;
  }
  return r;
}

QCoro::Task<LLMReply> URLSessionLLMClient::chatWithin(QNetworkRequest request, QByteArray body,
                                                      std::chrono::milliseconds timeout,
                                                      async::CancellationToken cancel) {
  async::throwIfCancelled(cancel);
  if (timeout <= std::chrono::milliseconds::zero()) throwLLM(LLMError::timeout());
  // The wait below ends the call at its time-out; the transport's own deadline, a little
  // later, is there should that wait ever fail to drop the transfer.
  auto control = std::make_shared<RequestControl>();
  RequestOptions options;
  options.deadline = timeout + std::chrono::seconds(1);
  options.control = control;
  // A cancel drops the transfer (on a copy: the exchange resumes inside the call).
  const int dropOnCancel = cancel.onCancel([control] {
    if (const auto abort = std::exchange(control->abort, nullptr)) abort();
  });
  struct Unregister {
    async::CancellationToken token;
    int id;
    ~Unregister() { token.unregister(id); }
  } unregister{cancel, dropOnCancel};
  std::optional<LLMReply> result;
  try {
    auto exchange = chatExchange(request, body, options);
    result = co_await async::withTimeout(std::move(exchange), timeout, *clock_);
  } catch (...) {
    async::throwIfCancelled(cancel);
    throw;
  }
  async::throwIfCancelled(cancel);
  if (!result) {
    // The time-out won: drop the transfer (the exchange then ends on its own). The
    // exchange resumes inside the call and clears `abort`, so the call runs on a copy.
    if (const auto abort = std::exchange(control->abort, nullptr)) abort();
    throwLLM(LLMError::timeout());
  }
  co_return std::move(*result);
}

QCoro::Task<LLMReply> URLSessionLLMClient::complete(std::vector<ChatMessage> messages, LLMProviderConfig config,
                                                    std::string apiKey, double temperature, int maxTokens,
                                                    std::chrono::milliseconds timeout) {
  const QByteArray body = chatBody(messages, config, temperature, maxTokens);
  const QNetworkRequest request = makeRequest(QStringLiteral("/chat/completions"), config, apiKey);
  co_return co_await chatWithin(request, body, timeout);
}

QCoro::Task<LLMReply> URLSessionLLMClient::completeUnlessCancelled(std::vector<ChatMessage> messages,
                                                                   LLMProviderConfig config, std::string apiKey,
                                                                   double temperature, int maxTokens,
                                                                   std::chrono::milliseconds timeout,
                                                                   async::CancellationToken cancel) {
  const QByteArray body = chatBody(messages, config, temperature, maxTokens);
  const QNetworkRequest request = makeRequest(QStringLiteral("/chat/completions"), config, apiKey);
  co_return co_await chatWithin(request, body, timeout, std::move(cancel));
}

QCoro::Task<std::vector<std::string>> URLSessionLLMClient::listModels(LLMProviderConfig config, std::string apiKey) {
  if (!config.modelListPath) co_return std::vector<std::string>{};
  const QNetworkRequest request = makeRequest(QString::fromStdString(*config.modelListPath), config, apiKey);
  const HttpExchange x = co_await performRequest(request, QByteArray());
  if (x.transportError) throwOther(x.transportError->toStdString());
  validate(x.status, x.body);
  co_return parseModelList(x.body);
}

QCoro::Task<ConnectivityReport> URLSessionLLMClient::testConnectivity(LLMProviderConfig config, std::string apiKey) {
  QElapsedTimer clock;
  clock.start();
  try {
    const std::vector<ChatMessage> probe{ChatMessage::user("ping")};
    const QByteArray body = chatBody(probe, config, 0.0, 4);
    const QNetworkRequest request = makeRequest(QStringLiteral("/chat/completions"), config, apiKey);
    const LLMReply reply = co_await chatWithin(request, body, kProbeTimeout);
    ConnectivityReport ok;
    ok.keyValid = true;
    ok.modelCallable = !reply.text.empty();
    ok.latencyMS = clock.elapsed();
    co_return ok;
  } catch (const LLMException& e) {
    if (auto* llm = std::get_if<LLMError>(&e.failure)) co_return report(*llm);
    ConnectivityReport r;
    r.errorCode = std::get<OtherLLMError>(e.failure).description;
    co_return r;
  } catch (const std::exception& e) {
    ConnectivityReport r;
    r.errorCode = std::string(e.what());
    co_return r;
  }
}

}  // namespace tovrin::clients
