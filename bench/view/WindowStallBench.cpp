// The window with a big account: the longest stall of the main thread while a device list
// of N devices (1,000, 2,000, 5,000 by default) arrives and is shown, while the list is
// scrolled from top to bottom, and while it is refreshed. A 2 ms timer probes the main
// thread: every gap between its ticks is time in which a click would have waited. On a
// busy machine a gap also holds time in which the thread was not scheduled at all, so the
// main thread's own CPU time between ticks is shown beside it: the longest stretch of work
// that did not return to the event loop. An empty account in the same run is the baseline.
// Usage: window_stall_bench [devices...]
#include <time.h>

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
double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Stall {
    qint64 wall = 0;  // longest gap between ticks
    qint64 cpu = 0;   // most main-thread CPU time between two ticks
};

class StallProbe {
  public:
    StallProbe() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            longest_ = std::max(longest_, clock_.restart());
            const double now = threadCpuMs();
            busiest_ = std::max(busiest_, now - cpu_);
            cpu_ = now;
        });
        timer_.setTimerType(Qt::PreciseTimer);
    }
    void start() {
        longest_ = 0;
        busiest_ = 0;
        clock_.start();
        cpu_ = threadCpuMs();
        timer_.start(2);
    }
    Stall stop() {
        timer_.stop();
        return {std::max(longest_, clock_.elapsed()),
                static_cast<qint64>(std::max(busiest_, threadCpuMs() - cpu_))};
    }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
    double cpu_ = 0, busiest_ = 0;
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
    Stall loginStall, scrollStall, refreshStall;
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
    std::printf("longest stall of the main thread in ms, wall (its own CPU time)\n");
    std::printf("%8s %10s %14s %14s %14s %6s\n", "devices", "listed ms", "log-in", "scroll",
                "refresh", "rows");
    auto cell = [](const Stall& st) {
        return std::to_string(st.wall) + " (" + std::to_string(st.cpu) + ")";
    };
    auto print = [&](int n, const Figures& f) {
        std::printf("%8d %10lld %14s %14s %14s %6d\n", n, static_cast<long long>(f.listedMs),
                    cell(f.loginStall).c_str(), cell(f.scrollStall).c_str(),
                    cell(f.refreshStall).c_str(), f.builtRows);
    };
    print(0, base);
    Stall worst;
    for (int n : sizes) {
        const Figures f = measure(n, api, body);
        print(n, f);
        for (const Stall& st : {f.loginStall, f.scrollStall, f.refreshStall}) {
            worst.wall = std::max(worst.wall, st.wall);
            worst.cpu = std::max(worst.cpu, st.cpu);
        }
    }
    std::printf(
        "longest stall %lld ms wall, %lld ms of the main thread's CPU (goal: none over "
        "100 ms)\n",
        static_cast<long long>(worst.wall), static_cast<long long>(worst.cpu));
    platform::setMainThreadWaker(nullptr);
    return 0;
}
