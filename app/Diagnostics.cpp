#include "app/Diagnostics.h"

#include <QDateTime>
#include <QFile>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/System.h"

// Debug level carries the lines, and debug is off unless a logging rule switches it on.
Q_LOGGING_CATEGORY(lcDiagnostics, "tarnway.diagnostics", QtInfoMsg)

bool diagnosticsEnabled() {
    return lcDiagnostics().isDebugEnabled();
}

namespace {
std::atomic<bool> g_verbose{false};
}  // namespace

void setDiagnosticsVerbose(bool on) {
    g_verbose = on;
}

bool diagnosticsVerbose() {
    return g_verbose.load();
}

namespace {

struct DiagnosticsFile {
    std::mutex m;
    std::unique_ptr<QFile> file;
    QtMessageHandler previous = nullptr;
};

DiagnosticsFile& sink() {
    static DiagnosticsFile* s = new DiagnosticsFile;  // outlives late messages at exit
    return *s;
}

void writeToFile(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    DiagnosticsFile& s = sink();
    const bool ours = ctx.category && std::strcmp(ctx.category, "tarnway.diagnostics") == 0;
    if (!ours && type < QtWarningMsg) {
        if (s.previous) s.previous(type, ctx, msg);
        return;
    }
    QString line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QLatin1Char(' ');
    if (!ours) line += QStringLiteral("warning: ");
    // One line per message: a line break inside it would start a line of its own.
    QString text = msg;
    text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    line += text + QLatin1Char('\n');
    {
        std::lock_guard<std::mutex> g(s.m);
        if (s.file) {
            s.file->write(line.toUtf8());
            s.file->flush();
        }
    }
    if (!ours && s.previous) s.previous(type, ctx, msg);
}

}  // namespace

bool startDiagnosticsFile(const std::string& path, std::string* error) {
    // Windows: made, or kept, this user's alone by its access list.
    std::string why;
    if (!platform::restrictFileToUser(path, &why)) {
        if (error) *error = "cannot write " + path + ": " + why;
        return false;
    }
    auto file = std::make_unique<QFile>(QString::fromStdString(path));
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append,
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        if (error) *error = "cannot write " + path + ": " + file->errorString().toStdString();
        return false;
    }
    // Another user's file (one left readable by everyone, or put there for us) would show
    // our diagnostics to that user: it is left as it is, and the user is told.
    if (platform::openFileOwnedByOtherUser(file->handle())) {
        if (error)
            *error = "cannot write " + path +
                     ": the file belongs to another user; give a file of your own";
        return false;
    }
    // A file that was there already is made this user's alone as well.
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    DiagnosticsFile& s = sink();
    {
        std::lock_guard<std::mutex> g(s.m);
        const bool first = !s.file;
        s.file = std::move(file);
        if (!first) return true;
    }
    QLoggingCategory::setFilterRules(QStringLiteral("tarnway.diagnostics.debug=true"));
    s.previous = qInstallMessageHandler(writeToFile);
    return true;
}

bool diagnosticsFileActive() {
    DiagnosticsFile& s = sink();
    std::lock_guard<std::mutex> g(s.m);
    return s.file != nullptr;
}

void takeVerboseOption(int& argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") != 0) continue;
        setDiagnosticsVerbose(true);
        QLoggingCategory::setFilterRules(QStringLiteral("tarnway.diagnostics.debug=true"));
        for (int j = i; j + 1 <= argc; ++j) argv[j] = argv[j + 1];
        --argc;
        --i;
    }
}

bool takeLogFileOption(int& argc, char** argv, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string path;
        int taken = 1;
        if (a == "--log-file") {
            if (i + 1 >= argc) {
                if (error) *error = "--log-file needs a file name";
                return false;
            }
            path = argv[i + 1];
            taken = 2;
        } else if (a.rfind("--log-file=", 0) == 0) {
            path = a.substr(11);
        } else {
            continue;
        }
        if (path.empty()) {
            if (error) *error = "--log-file needs a file name";
            return false;
        }
        if (!startDiagnosticsFile(path, error)) return false;
        for (int j = i; j + taken <= argc; ++j) argv[j] = argv[j + taken];
        argc -= taken;
        --i;
    }
    return true;
}
