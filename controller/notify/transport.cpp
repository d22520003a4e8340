#include "controller/notify/transport.h"

#include <curl/curl.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "controller/notify/signature.h"

namespace controller::notify {

namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTransferTimeoutSeconds = 30;

struct EasyHandle {
  EasyHandle() : curl(curl_easy_init()) {}
  ~EasyHandle() { curl_easy_cleanup(curl); }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* curl;
};

struct HeaderList {
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  curl_slist* list = nullptr;
};

// Without it libcurl writes the answer to standard output; returning less than the full size would
// end the transfer as an error.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl calls this during a transfer, and a result other than 0 aborts it, so a deadline set in
// mid-transfer still takes effect.
int abort_when_given_up(void* give_up, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Deadline*>(give_up)->Passed() ? 1 : 0;
}

// What every transfer shares: the address, verified TLS, time limits, and
// an end at the deadline.
void set_common(CURL* curl, const Target& target, const char* protocols, const Deadline& give_up,
                char* error) {
  curl_easy_setopt(curl, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!target.ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, target.ca.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_given_up);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &give_up);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  error[0] = '\0';
}

std::string problem_of(CURLcode code, const char* error) {
  return error[0] != '\0' ? error : curl_easy_strerror(code);
}

class WebhookTransport : public Transport {
 public:
  WebhookTransport(const Target& target, std::string controller, const Deadline& give_up)
      : target_(target),
        controller_(std::move(controller)),
        secret_(read_secret_file(target.secret_file, "\"secret_file\"")),
        give_up_(give_up) {}

  Outcome Send(const std::vector<QueuedEvent>& events) override {
    // The body is signed and sent from one string, so the signature covers the very bytes that are
    // posted.
    const std::string body = webhook_body(events, controller_);
    HeaderList headers;
    headers.Add("Content-Type: application/json; charset=utf-8");
    headers.Add("X-Kivrel-Signature: " + signature_header_value(secret_, body));
    // A name with nothing after the colon removes the header: no wait for a 100 Continue before a
    // larger body.
    headers.Add("Expect:");
    char error[CURL_ERROR_SIZE];
    CURL* curl = handle_.curl;
    // Drops the options of the last Send, with their pointers to its locals, but keeps open
    // connections.
    curl_easy_reset(curl);
    set_common(curl, target_, "http,https", give_up_, error);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kivrel-host");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) return {false, problem_of(code, error)};
    // An HTTP error is still CURLE_OK, so the status decides. Redirects are not followed: a 301 is
    // a failure.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) return {true, ""};
    return {false, "answered HTTP status " + std::to_string(status)};
  }

 private:
  const Target& target_;
  std::string controller_;
  std::string secret_;
  const Deadline& give_up_;
  EasyHandle handle_;  // kept, so that its connection is used again
};

struct Reading {
  const std::string* text;
  std::size_t at = 0;
};

size_t read_message(char* buffer, size_t size, size_t count, void* data) {
  auto* reading = static_cast<Reading*>(data);
  // With 1000 bytes left and a buffer of 600, the calls give 600, 400 and then 0, which tells
  // libcurl that the message has ended.
  const std::size_t length = std::min(size * count, reading->text->size() - reading->at);
  std::memcpy(buffer, reading->text->data() + reading->at, length);
  reading->at += length;
  return length;
}

class EmailTransport : public Transport {
 public:
  EmailTransport(const Target& target, std::string controller, const Deadline& give_up)
      : target_(target),
        controller_(std::move(controller)),
        password_(target.password_file.empty()
                      ? ""
                      : read_secret_file(target.password_file, "\"password_file\"")),
        give_up_(give_up) {}

  Outcome Send(const std::vector<QueuedEvent>& events) override {
    EmailEnvelope envelope;
    envelope.from = target_.from;
    envelope.to = target_.to;
    envelope.date = rfc5322_date(std::time(nullptr));
    // The same for a message sent again, so that a reader can tell.
    envelope.message_id = "kivrel." + std::to_string(events.front().seq) + "-" +
                          std::to_string(events.back().seq) + "." +
                          target_key(target_).substr(0, 12) + "@" + controller_;
    const std::string message = email_message(envelope, events, controller_);
    Reading reading{&message};
    HeaderList recipients;
    for (const auto& address : target_.to) recipients.Add("<" + address + ">");
    char error[CURL_ERROR_SIZE];
    EasyHandle handle;
    CURL* curl = handle.curl;
    set_common(curl, target_, "smtp,smtps", give_up_, error);
    if (target_.url.rfind("smtp://", 0) == 0 && target_.starttls)
      curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!target_.user.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, target_.user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    }
    const std::string from = "<" + target_.from + ">";
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.list);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_message);
    curl_easy_setopt(curl, CURLOPT_READDATA, &reading);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) return {false, problem_of(code, error)};
    return {true, ""};
  }

 private:
  const Target& target_;
  std::string controller_;
  std::string password_;
  const Deadline& give_up_;
};

}  // namespace

std::unique_ptr<Transport> transport_for(const Target& target, const std::string& controller,
                                         const Deadline& give_up) {
  if (target.type == TargetType::Webhook)
    return std::make_unique<WebhookTransport>(target, controller, give_up);
  return std::make_unique<EmailTransport>(target, controller, give_up);
}

std::string signature_header_value(const std::string& secret, const std::string& body) {
  return "sha256=" + hmac_sha256_hex(secret, body);
}

void initialise_curl() {
  static std::once_flag once;
  // Later calls do nothing, and one made meanwhile waits for the first to finish.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace controller::notify
