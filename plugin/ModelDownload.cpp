#include "plugin/ModelDownload.h"

#include "platform/Files.h"
#include "plugin/ModelFiles.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>
#include <random>

#ifndef TALMIRA_MODEL_DOWNLOAD_BASE
#error "TALMIRA_MODEL_DOWNLOAD_BASE must name the base models' HTTPS address"
#endif

namespace talmira
{
namespace
{
const char* const kCheckInternet = "MODEL DOWNLOAD FAILED - CHECK INTERNET";
const char* const kCancelled = "DOWNLOAD CANCELLED";
const char* const kDiskFull = "DISK FULL WHILE DOWNLOADING";
const char* const kIncomplete = "MODEL DOWNLOAD INCOMPLETE - TRY AGAIN";
const char* const kCannotWriteModel = "CANNOT WRITE MODEL FILE";
const char* const kPitchModelSkipped = "RMVPE DOWNLOAD FAILED - CONTINUING WITHOUT";

constexpr long kConnectTimeoutMs = 20000;
constexpr long kMaxRedirects = 8;
// A transfer slower than this for the connection time-out counts as dead, as the framework's does.
constexpr long kStallBytesPerSecond = 100;
constexpr long kStallSeconds = kConnectTimeoutMs / 1000;
constexpr size_t kWriteBufferBytes = 16384;
// How long a wait for the network may last before the stop request is asked again.
constexpr int kStopPollMs = 100;
constexpr std::int64_t kMegabyte = 1048576;

struct BaseModel
{
    const char* name;
    std::int64_t minimumSize;
    bool required;
};

constexpr BaseModel kBaseModels[] = {
    {"contentvec_768l12.onnx", 52428800, true},
    {"rmvpe.onnx", 31457280, false},
};

bool isPitchModel(const BaseModel& model)
{
    return juce::String(model.name).startsWith("rmvpe");
}

bool isExistingFile(const juce::File& file)
{
    return file != juce::File() && file.existsAsFile();
}

bool isPresent(const BaseModel& model, const juce::File& modelFolder)
{
    return isExistingFile(isPitchModel(model) ? findFirst(modelFolder, juce::StringArray("rmvpe*.onnx"))
                                              : findContentEncoder(modelFolder));
}

void initialiseCurl()
{
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

// The file a download is written to: uniquely named beside the target and created exclusively, so two
// instances never share one; deleted unless it was installed.
class PartFile
{
  public:
    explicit PartFile(const juce::File& target) : target(target) {}
    ~PartFile()
    {
        stream.reset();
        if (file != juce::File())
            file.deleteFile();
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool open()
    {
        if (target == juce::File())
            return false;
        std::random_device entropy;
        for (int attempt = 0; attempt < 16; ++attempt)
        {
            const std::uint64_t tag = (std::uint64_t(entropy()) << 32) ^ entropy();
            const juce::File candidate = target.getSiblingFile(
                target.getFileName() + "." + juce::String::toHexString(juce::int64(tag)) + ".part");
            if (!createNewFile(candidate.getFullPathName().toStdString()))
            {
                if (candidate.exists())
                    continue;
                return false;
            }
            file = candidate;
            stream = std::make_unique<juce::FileOutputStream>(file, kWriteBufferBytes);
            return stream->openedOk();
        }
        return false;
    }

    bool isOpen() const { return stream != nullptr; }
    bool write(const void* data, size_t bytes) { return stream->write(data, bytes); }

    // Flushes to the disk and closes.
    bool finish()
    {
        stream->flush();
        const bool ok = stream->getStatus().wasOk();
        stream.reset();
        return ok;
    }

    // Moves the finished file onto the target without replacing anything there. A target that is
    // already a file was installed by another instance meanwhile: that one is kept, ours dropped.
    bool install()
    {
        if (moveWithoutReplacing(file.getFullPathName().toStdString(),
                                 target.getFullPathName().toStdString()))
        {
            file = juce::File();
            return true;
        }
        return target.existsAsFile();
    }

  private:
    juce::File target;
    juce::File file;
    std::unique_ptr<juce::FileOutputStream> stream;
};

// One transfer's state, shared with the library's body callback.
struct Transfer
{
    Transfer(const juce::File& target, const juce::String& prefix, const DownloadStatus& status)
        : prefix(prefix), status(status), target(target), part(target)
    {
    }

    CURL* curl = nullptr;
    juce::String prefix;
    const DownloadStatus& status;
    juce::File target;
    PartFile part;
    bool bodyStarted = false;
    std::int64_t total = -1;
    std::int64_t received = 0;
    std::int64_t lastShown = -1;
    // How the final response's body ends: by its chunked framing, or else only by the peer's TLS
    // closing alert, which a dropped connection never sends.
    bool chunked = false;
    bool peerClosedCleanly = false;
    // The TLS connection the body arrives on; alerts of earlier hops' connections do not count.
    const SSL* bodyConnection = nullptr;
    juce::String error;

    void report(const juce::String& text) const
    {
        if (status)
            status(text);
    }

    // The first byte of a 200 response: its announced length, and the part file.
    bool startBody()
    {
        bodyStarted = true;
        const curl_tlssessioninfo* session = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &session) == CURLE_OK && session != nullptr &&
            session->backend == CURLSSLBACKEND_OPENSSL)
            bodyConnection = static_cast<const SSL*>(session->internals);
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
            total = length;
        if (total > kMaxModelDownloadBytes)
            return fail(kIncomplete);
        if (!part.open())
            return fail("CANNOT WRITE TO " + target.getParentDirectory().getFileName().toUpperCase());
        return true;
    }

    bool accept(const char* data, size_t bytes)
    {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        // The body of a redirect that is being followed carries nothing of the file.
        if (code >= 300 && code < 400)
            return true;
        if (code != 200)
            return fail(kCheckInternet);
        if (!bodyStarted && !startBody())
            return false;
        if (received + std::int64_t(bytes) > kMaxModelDownloadBytes)
            return fail(kIncomplete);
        if (!part.write(data, bytes))
            return fail(kDiskFull);
        received += std::int64_t(bytes);
        showProgress();
        return true;
    }

    void showProgress()
    {
        const std::int64_t shown = total > 0 ? received * 100 / total : received / kMegabyte;
        if (shown == lastShown)
            return;
        lastShown = shown;
        report(prefix + juce::String(shown) + (total > 0 ? "%" : " MB"));
    }

    bool fail(const juce::String& text)
    {
        error = text;
        return false;
    }
};

// Header lines of every response, redirects included; a status line starts a new response.
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    const juce::String line = juce::String::fromUTF8(data, int(bytes)).trim();
    if (line.startsWithIgnoreCase("HTTP/"))
        transfer.chunked = transfer.peerClosedCleanly = false;
    else if (line.startsWithIgnoreCase("transfer-encoding:") && line.containsIgnoreCase("chunked"))
        transfer.chunked = true;
    return bytes;
}

// Watches the TLS records for the peer's close_notify alert.
void onTlsMessage(int written, int, int contentType, const void* bytes, size_t length, SSL* connection,
                  void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (written == 0 && contentType == SSL3_RT_ALERT && length >= 2 &&
        static_cast<const unsigned char*>(bytes)[1] == SSL_AD_CLOSE_NOTIFY && connection != nullptr &&
        connection == transfer.bodyConnection)
        transfer.peerClosedCleanly = true;
}

// The library takes a body without length or chunks as complete at any end of the connection, even
// one without the TLS closing alert (a cut connection); the alert is watched for here instead.
CURLcode watchTlsClose(CURL*, void* context, void* user)
{
    SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(context), onTlsMessage);
    SSL_CTX_set_msg_callback_arg(static_cast<SSL_CTX*>(context), user);
    return CURLE_OK;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    try
    {
        return transfer.accept(data, bytes) ? bytes : 0;
    }
    catch (...)
    {
        // Nothing may unwind through the library; the transfer ends as unfinished.
        transfer.error = kIncomplete;
        return 0;
    }
}

struct EasyDeleter
{
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct MultiDeleter
{
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

bool configure(CURL* curl, const juce::String& address, const DownloadSource& source, Transfer& transfer)
{
    const juce::String authorities = source.certificateAuthorities.getFullPathName();
    const bool ok =
        curl_easy_setopt(curl, CURLOPT_URL, address.toRawUTF8()) == CURLE_OK &&
        // HTTPS for the first request and every redirect: never a downgrade to plain HTTP.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "KESTA/" JucePlugin_VersionString) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    if (!ok)
        return false;
    if (source.certificateAuthorities != juce::File())
    {
        if (curl_easy_setopt(curl, CURLOPT_CAINFO, authorities.toRawUTF8()) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) != CURLE_OK)
            return false;
    }
    // Without the OpenSSL back end no clean end can be told apart, and no download is trusted.
    return curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, watchTlsClose) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer) == CURLE_OK;
}

// Runs the transfer to its end, asking the stop request at least every kStopPollMs. False when
// stopped; result is the library's verdict otherwise.
bool runTransfer(CURL* curl, const DownloadStop& stop, CURLcode& result)
{
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (multi == nullptr || curl_multi_add_handle(multi.get(), curl) != CURLM_OK)
    {
        result = CURLE_FAILED_INIT;
        return true;
    }
    result = CURLE_OK;
    bool stopped = false;
    for (int running = 1; running > 0;)
    {
        if (stop && stop())
        {
            stopped = true;
            break;
        }
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
        {
            result = CURLE_RECV_ERROR;
            break;
        }
        if (running > 0 && curl_multi_poll(multi.get(), nullptr, 0, kStopPollMs, nullptr) != CURLM_OK)
        {
            result = CURLE_RECV_ERROR;
            break;
        }
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
            result = message->data.result;
    curl_multi_remove_handle(multi.get(), curl);
    return !stopped;
}

bool download(const juce::String& name, const juce::File& target, std::int64_t minimumSize,
              const juce::String& prefix, const DownloadStatus& status, const DownloadStop& stop,
              juce::String& error, const DownloadSource& source)
{
    initialiseCurl();
    Transfer transfer(target, prefix, status);
    transfer.report(prefix + "CONNECTING...");

    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    juce::String address = source.baseAddress;
    if (!address.endsWithChar('/'))
        address << "/";
    address << name;
    if (curl == nullptr || !configure(curl.get(), address, source, transfer))
    {
        error = kCheckInternet;
        return false;
    }
    transfer.curl = curl.get();

    CURLcode result = CURLE_OK;
    if (!runTransfer(curl.get(), stop, result))
    {
        error = kCancelled;
        return false;
    }
    if (transfer.error.isNotEmpty())
    {
        error = transfer.error;
        return false;
    }
    long code = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
    if (result != CURLE_OK || code != 200)
    {
        // A body that had begun and broke off is incomplete; anything earlier is no stream at all.
        error = transfer.bodyStarted && code == 200 ? kIncomplete : kCheckInternet;
        return false;
    }
    if (!transfer.bodyStarted && !transfer.startBody())
    {
        error = transfer.error;
        return false;
    }
    if (!transfer.part.finish())
    {
        error = kDiskFull;
        return false;
    }
    long httpVersion = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_HTTP_VERSION, &httpVersion);
    // HTTP/2 and later frame every body; HTTP/1 without length or chunks ends only at the close.
    const bool endIsKnown = transfer.total > 0 || transfer.chunked || httpVersion >= CURL_HTTP_VERSION_2_0 ||
                            transfer.peerClosedCleanly;
    if (!endIsKnown || transfer.received < minimumSize ||
        (transfer.total > 0 && transfer.received != transfer.total))
    {
        error = kIncomplete;
        return false;
    }
    if (!transfer.part.install())
    {
        error = kCannotWriteModel;
        return false;
    }
    return true;
}
} // namespace

juce::String modelDownloadBase()
{
    return TALMIRA_MODEL_DOWNLOAD_BASE;
}

bool downloadModel(const juce::String& name, const juce::File& target, std::int64_t minimumSize,
                   const juce::String& prefix, const DownloadStatus& status, const DownloadStop& stop,
                   juce::String& error, const DownloadSource& source)
{
    try
    {
        return download(name, target, minimumSize, prefix, status, stop, error, source);
    }
    catch (...)
    {
        // A throwing callback must not end the conversion thread; the download simply failed.
        error = kCheckInternet;
        return false;
    }
}

bool ensureBaseModels(const juce::File& modelFolder, const DownloadStatus& status, const DownloadStop& stop,
                      juce::String& error, const DownloadSource& source)
{
    const juce::File dataFolder = getDataFolder();
    const juce::File models = dataFolder == juce::File() ? juce::File() : dataFolder.getChildFile("Models");
    if (models != juce::File())
        models.createDirectory();

    // Base models are fetched only for a missing content encoder; a lone missing pitch model is not.
    if (isExistingFile(findContentEncoder(modelFolder)))
        return true;

    int missing = 0;
    for (const BaseModel& model : kBaseModels)
        missing += isPresent(model, modelFolder) ? 0 : 1;

    int number = 0;
    for (const BaseModel& model : kBaseModels)
    {
        if (isPresent(model, modelFolder))
            continue;
        ++number;
        const juce::String prefix =
            "DOWNLOADING AI MODELS (" + juce::String(number) + "/" + juce::String(missing) + ") ";
        juce::String failure;
        bool ok = false;
        if (models == juce::File())
            failure = "CANNOT WRITE TO MODELS";
        else
            ok = downloadModel(model.name, models.getChildFile(model.name), model.minimumSize, prefix, status,
                               stop, failure, source);
        if (ok)
            continue;
        if (model.required)
        {
            error = failure;
            return false;
        }
        if (status)
            status(kPitchModelSkipped);
    }
    return isExistingFile(findContentEncoder(modelFolder));
}
} // namespace talmira
