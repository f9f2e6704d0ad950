// The window with a big account: the longest stall of the main thread while a device list
// of N devices (1,000, 2,000, 5,000 by default) arrives and is shown, while the list is
// scrolled from top to bottom, and while it is refreshed. A 2 ms timer probes the main
// thread: every gap between its ticks is time in which a click would have waited. An
// empty account in the same run is the baseline.
// Usage: window_stall_bench [devices...]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/MainForm.h"
#include "app/Settings.h"
#include "cloud/MainThreadWaker.h"
#include "platform/Handoff.h"
#include "tests/support/CloudApiServer.h"
#include "tests/support/TestCA.h"

namespace {

std::string deviceList(int n) {
    std::string s = "[";
    for (int i = 1; i <= n; ++i) {
        if (i > 1) s += ',';
        s += R"({"name":"Device )" + std::to_string(i) + R"(","sn":"SN)" +
             std::to_string(100000 + i) + R"(ABCDEFGH","id":)" + std::to_string(i) +
             R"(,"supports":2,"connected":)" + std::to_string(i % 3 ? 1 : 0) + R"(,"devtype":)" +
             std::to_string(i % 2 ? 0 : 2) + "}";
    }
    return s + "]";
}

// Records the longest gap between ticks of a short timer while it runs.
class StallProbe {
  public:
    StallProbe() {
        QObject::connect(&timer_, &QTimer::timeout,
                         [this] { longest_ = std::max(longest_, clock_.restart()); });
        timer_.setTimerType(Qt::PreciseTimer);
    }
    void start() {
        longest_ = 0;
        clock_.start();
        timer_.start(2);
    }
    qint64 stop() {
        timer_.stop();
        return std::max(longest_, clock_.elapsed());
    }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

bool runUntil(const std::function<bool()>& cond, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!cond() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return cond();
}

void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Figures {
    qint64 listedMs = 0;  // from the click to the rows
    qint64 loginStall = 0, scrollStall = 0, refreshStall = 0;
    int builtRows = 0;
};

Figures measure(int n, testsupport::CloudApiServer& api, std::string& body) {
    body = deviceList(n);
    Figures f;
    TMain w;
    w.resize(434, 529);
    w.show();
    w.UsernameEdit->setText("bench");
    w.PasswordEdit->setText("pw");
    StallProbe probe;
    QElapsedTimer clock;
    runFor(100);

    probe.start();
    clock.start();
    w.ConnectButtonClick(w.ConnectButton);
    if (!runUntil([&] { return w.LoginPanel->isHidden(); }, 120000)) {
        std::fprintf(stderr, "%d devices: no list in 120 s\n", n);
        std::exit(1);
    }
    f.listedMs = clock.elapsed();
    runFor(400);  // the delayed layout pass and whatever else the list set off
    f.loginStall = probe.stop();

    // Page by page to the bottom, each page shown before the next.
    QScrollBar* bar = w.ScrollBox->verticalScrollBar();
    probe.start();
    // Each page from the event loop, as a user's scrolling comes: rows that go are
    // deleted there too.
    {
        QEventLoop loop;
        QTimer step;
        QObject::connect(&step, &QTimer::timeout, [&] {
            if (bar->value() >= bar->maximum()) loop.quit();
            bar->setValue(bar->value() + bar->pageStep());
        });
        step.start(0);
        loop.exec();
    }
    bar->setValue(bar->maximum());
    runFor(50);
    f.scrollStall = probe.stop();
    f.builtRows = w.ScrollBox->builtRows();

    probe.start();
    const size_t answered = api.Answered();
    w.Session->RefreshList();
    runUntil([&] { return api.Answered() > answered && w.Session->httpcalls.empty(); }, 120000);
    runFor(400);
    f.refreshStall = probe.stop();
    w.close();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testsupport::TestTempDir dir;
    testsupport::TestCA ca(dir.path(), "bench-ca");
    const testsupport::TestCertFiles leaf = ca.Issue("leaf");
    setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    setSettingsFolderForTests(dir.path());

    QApplication app(argc, argv);
    platform::setMainThread();
    installMainThreadWaker();

    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 2000, 5000};

    std::string body;
    testsupport::CloudApiServer api(leaf.cert, leaf.key,
                                    [&body](const testsupport::CloudApiRequest&) {
                                        testsupport::CloudApiAnswer a;
                                        a.body = body;
                                        return a;
                                    });
    writeSetting("apihost", api.HostSetting());

    const Figures base = measure(0, api, body);
    std::printf("%8s %10s %16s %16s %16s %8s\n", "devices", "listed ms", "log-in stall ms",
                "scroll stall ms", "refresh stall ms", "rows");
    auto print = [](int n, const Figures& f) {
        std::printf("%8d %10lld %16lld %16lld %16lld %8d\n", n, static_cast<long long>(f.listedMs),
                    static_cast<long long>(f.loginStall), static_cast<long long>(f.scrollStall),
                    static_cast<long long>(f.refreshStall), f.builtRows);
    };
    print(0, base);
    qint64 worst = 0;
    for (int n : sizes) {
        const Figures f = measure(n, api, body);
        print(n, f);
        worst = std::max({worst, f.loginStall, f.scrollStall, f.refreshStall});
    }
    std::printf(
        "longest stall %lld ms (goal: none over 100 ms); baseline %lld ms\n",
        static_cast<long long>(worst),
        static_cast<long long>(std::max({base.loginStall, base.scrollStall, base.refreshStall})));
    platform::setMainThreadWaker(nullptr);
    return 0;
}
