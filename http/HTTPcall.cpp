#include "http/HTTPcall.h"

#include <algorithm>

#include "http/HttpWire.h"

struct THTTPcall::Link {
    THTTPcall* owner = nullptr;
};

THTTPcall::THTTPcall(void* AOwner) : FOwner(AOwner) {
    NewWorker();
}

THTTPcall::~THTTPcall() {
    Disconnect();
    ReleaseWorker();
}

void THTTPcall::NewWorker() {
    Thread = new THTTPcallThread();
    Thread->FreeOnTerminate = false;
    link_ = std::make_shared<Link>();
    link_->owner = this;
    Thread->OnTerminate = [link = link_](platform::Thread* t) {
        if (link->owner) link->owner->ThreadTerminated(t);
    };
    ThreadActive = true;
}

void THTTPcall::ReleaseWorker() {
    if (link_) link_->owner = nullptr;
    link_.reset();
    THTTPcallThread* w = Thread;
    Thread = nullptr;
    if (!w) return;
    if (inNotice_) {
        // The worker waits inside its termination notice; it frees itself on return.
        w->FreeOnTerminate = true;
    } else if (!w->Started()) {
        delete w;
    } else if (!ThreadActive) {
        // Its notice has been handled: the run is over or ends at once.
        w->WaitFor();
        delete w;
    } else {
        w->Terminate();
        w->FreeOnTerminate = true;
    }
}

void THTTPcall::Connect(const std::string& URI, const std::string& Method) {
    if (!Thread || Thread->Started()) return;  // one request per object
    const httpwire::UrlParts u = httpwire::SplitURL(URI);
    if (redirects_ == 0) {
        origin_ = u;
        if (TimeoutMs > 0)
            deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    }
    if (TimeoutMs > 0) {
        // A redirect's request gets what is left of the first one's time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline_ - std::chrono::steady_clock::now())
                              .count();
        Thread->TotalTimeoutMs = static_cast<int>(std::clamp<long long>(left, 1, TimeoutMs));
    }
    Host = u.host;
    Port = u.port;
    Thread->postbody = post;
    Thread->method = Method;
    Thread->Connect(u.host, u.port, u.path, u.https);
    Thread->Start();
}

void THTTPcall::SetAuth(const std::string& username, const std::string& password) {
    if (Thread) Thread->SetAuth(username, password);
}

void THTTPcall::Disconnect() {
    if (Thread && ThreadActive) Thread->Disconnect();
}

void THTTPcall::ThreadTerminated(platform::Thread* t) {
    if (t != Thread) return;
    ThreadActive = false;
    THTTPcallThread* w = Thread;
    const int status = w->StatusCode;
    const int code = w->HTTPcode;

    if (status == -5) {
        const std::string target = w->RedirectURI;
        const std::string m = w->method;
        const httpwire::UrlParts next = httpwire::SplitURL(target);
        // The body carries the user's password: it goes to the origin it was meant for
        // (on TLS when that was), or nowhere.
        if (httpwire::SameOrigin(origin_, next) && redirects_ < kMaxRedirects) {
            ++redirects_;
            inNotice_ = true;
            ReleaseWorker();
            inNotice_ = false;
            NewWorker();
            Connect(target, m);
            return;
        }
    }

    // The handlers may free this object: nothing touches it after they return unless
    // the link says it is still alive.
    std::shared_ptr<Link> link = link_;
    inNotice_ = true;
    if (status == 1) {
        ContentType = w->ContentType;
        bool bodyText = false;
        std::string body;
        if ((ContentType == "text/plain" || ContentType == "application/xml") && w->CLength >= 1 &&
            w->BodyStream) {
            const auto& bytes = *w->BodyStream;
            body = httpwire::TextBodyToUtf8(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            bodyText = true;
        }
        BodyStream = w->BodyStream.get();
        if (OnFinished) {
            const THTTPcallEvent ev = OnFinished;
            ev(this, 1, code, bodyText, body);
        }
    } else if (OnFailed) {
        Failure = w->Failure;
        FailureText = w->FailureText;
        ProxyName = w->ProxyName;
        ProxySchemes = w->ProxySchemes;
        if (status == -5 && Failure == HttpFailure::None) Failure = HttpFailure::Redirect;
        const THTTPcallFailedEvent ev = OnFailed;
        ev(this, status, code);
    }
    if (link->owner) inNotice_ = false;
}
