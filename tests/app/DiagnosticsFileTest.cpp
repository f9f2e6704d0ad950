// Diagnostics to a file (--log-file): the diagnostics lines and the warnings, one
// time-stamped line each, in a file only its user may read; nothing else of Qt's output.
// A program of its own: it switches the diagnostics on for the whole process.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Diagnostics.h"
#include "tests/support/TestCA.h"

namespace {

Q_LOGGING_CATEGORY(lcOther, "tarnway.other", QtInfoMsg)

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(DiagnosticsFile, TheOptionSendsTheDiagnosticsToTheFile) {
    testsupport::TestTempDir dir;
    const std::string path = dir.file("diag.log");
    std::ofstream(path) << "earlier run\n";  // appended to, never truncated
    std::string arg0 = "prog", opt = "--log-file", value = path, rest = "devices";
    char* argv[] = {arg0.data(), opt.data(), value.data(), rest.data(), nullptr};
    int argc = 4;
    std::string error;
    ASSERT_TRUE(takeLogFileOption(argc, argv, &error)) << error;
    EXPECT_EQ(argc, 2);
    EXPECT_EQ(std::string(argv[1]), "devices");
    EXPECT_EQ(argv[2], nullptr);
    EXPECT_TRUE(diagnosticsEnabled());

    qCDebug(lcDiagnostics).noquote() << "link failed: device 7 WWW\nsecond line";
    qCWarning(lcDiagnostics) << "apihost setting ignored";
    qCDebug(lcOther) << "not ours";

    const auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier run");
    // 2026-12-16T19:40:00.123Z link failed: ...
    EXPECT_EQ(lines[1].substr(24), " link failed: device 7 WWW second line") << lines[1];
    EXPECT_EQ(lines[1][10], 'T');
    EXPECT_EQ(lines[1][23], 'Z');
    EXPECT_NE(lines[2].find("apihost setting ignored"), std::string::npos);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "others may read the diagnostics";
#endif
}

// Every line a time stamp, also where lines come from several threads at once: none is
// cut into another.
TEST(DiagnosticsFile, LinesFromManyThreadsStayWholeEachWithItsTime) {
    testsupport::TestTempDir dir;
    const std::string path = dir.file("threads.log");
    std::string error;
    ASSERT_TRUE(startDiagnosticsFile(path, &error)) << error;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                qCDebug(lcDiagnostics).noquote()
                    << QStringLiteral("relay: bytes to server: %1 from thread %2").arg(i).arg(t);
        });
    for (auto& th : threads) th.join();
    const auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 800u);
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z relay: bytes to server: \d+ from thread \d)");
    for (const std::string& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

// --verbose asks for the verbose level and switches the diagnostics on; it is taken out of
// the arguments, which the window hands on.
TEST(DiagnosticsFile, VerboseOptionIsTakenOutAndRaisesTheLevel) {
    setDiagnosticsVerbose(false);
    std::string arg0 = "prog", opt = "--verbose", rest = "x";
    char* argv[] = {arg0.data(), opt.data(), rest.data(), nullptr};
    int argc = 3;
    takeVerboseOption(argc, argv);
    EXPECT_EQ(argc, 2);
    EXPECT_EQ(std::string(argv[1]), "x");
    EXPECT_EQ(argv[2], nullptr);
    EXPECT_TRUE(diagnosticsVerbose());
    EXPECT_TRUE(diagnosticsEnabled());
    setDiagnosticsVerbose(false);
}

TEST(DiagnosticsFile, AMissingOrUnwritableFileIsAnErrorThatChangesNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"prog", "--log-file"}, "needs a file name"},
        {{"prog", "--log-file="}, "needs a file name"},
        {{"prog", "--log-file", "/nonexistent-folder/x/diag.log"}, "cannot write"},
    };
    for (auto& c : cases) {
        std::vector<char*> argv;
        for (auto& a : c.args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(c.args.size());
        std::string error;
        EXPECT_FALSE(takeLogFileOption(argc, argv.data(), &error)) << c.args.back();
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

#ifndef _WIN32
// A file already there that belongs to someone else (left writable by everyone, or put in
// our way) would show our diagnostics to that user: refused, said, and left as it was.
TEST(DiagnosticsFile, AnotherUsersFileIsRefusedAndLeftAsItWas) {
    testsupport::TestTempDir dir;
    const std::string path = dir.file("theirs.log");
    std::ofstream(path) << "their line\n";
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    if (::chown(path.c_str(), other, other) != 0) GTEST_SKIP() << "cannot give a file away here";
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    std::string arg0 = "prog", opt = "--log-file", value = path;
    char* argv[] = {arg0.data(), opt.data(), value.data(), nullptr};
    int argc = 3;
    std::string error;
    EXPECT_FALSE(takeLogFileOption(argc, argv, &error));
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
    qCDebug(lcDiagnostics) << "a line that must not reach their file";
    qCWarning(lcOther) << "nor this one";
    EXPECT_EQ(linesOf(path), std::vector<std::string>{"their line"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(st.st_uid, other);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
