// The pictures compiled into the program: every row image and the window icon load from the
// resource names the rows use, with the sizes, colours and animation the rows rely on.
#include "resources/ResourceNames.h"

#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMovie>
#include <QPixmap>
#include <QSize>

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

struct Still {
    const char* name;   // as the rows ask for it: upper case, the lookup lower-cases
    QSize size;
    bool alpha;
    QPoint probe;       // a pixel of the background colour the picture is known by
    QRgb colour;
};

// Probes: (6,82) lies outside the lettering and the disc, (27,82) on the disc between the globe
// and the disc's rim, (345,64) in the middle of the bar.
const Still kStills[] = {
    {"KNX_GRIJS", {165, 165}, true, {6, 82}, 0xAAAAAA},
    {"KNX_KLEUR", {165, 165}, true, {6, 82}, 0x65A50B},
    {"WWW_GRIJS", {165, 165}, true, {6, 82}, 0xAAAAAA},
    {"WWW_KLEUR", {165, 165}, true, {6, 82}, 0x65A50B},
    {"WWW_KLEUR", {165, 165}, true, {27, 82}, 0x458ACA},
    {"LOGO_BRENLO", {350, 350}, true, {175, 40}, 0},
    {"LOGO_FENMAR", {350, 350}, true, {175, 40}, 0},
    // Transparent around the bar: a dark list shows no white box.
    {"BUTTON1BG", {690, 128}, true, {345, 64}, 0x0070C0},
};

TEST(RowImages, StillPicturesLoadWithTheirSizeAndColours)
{
    for (const Still& s : kStills) {
        SCOPED_TRACE(s.name);
        const QString path = rz::resources::path(QString::fromLatin1(s.name));
        ASSERT_TRUE(QFile::exists(path)) << path.toStdString();
        QImageReader reader(path);
        EXPECT_EQ(reader.format(), "png");
        const QImage img = reader.read();
        ASSERT_FALSE(img.isNull()) << reader.errorString().toStdString();
        EXPECT_EQ(img.size(), s.size);
        EXPECT_EQ(img.hasAlphaChannel(), s.alpha);
        if (s.alpha) {
            // transparent outside the rounded corner or the logo's shape, opaque inside
            EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
            EXPECT_EQ(qAlpha(img.pixel(s.size.width() / 2, s.size.height() / 2)), 255);
        }
        if (s.colour != 0) {
            const QRgb px = img.pixel(s.probe);
            EXPECT_EQ(px & 0xFFFFFF, s.colour)
                << "pixel " << s.probe.x() << "," << s.probe.y() << " is "
                << QColor(px).name().toStdString();
        }
    }
}

TEST(RowImages, AnimationsHave91ShortFramesAndLoopForever)
{
    for (const char* name : {"KNX_ANI", "WWW_ANI"}) {
        SCOPED_TRACE(name);
        const QString path = rz::resources::path(QString::fromLatin1(name));
        QImageReader reader(path);
        EXPECT_EQ(reader.format(), "gif");
        EXPECT_EQ(reader.loopCount(), -1);  // -1: forever
        // The file's own timing; QMovie's nextFrameDelay() also subtracts the time the
        // last frame took to decode, so it varies with the machine's load.
        int framesRead = 0;
        while (reader.canRead() && !reader.read().isNull()) {
            const int delay = reader.nextImageDelay();
            EXPECT_TRUE(delay == 30 || delay == 40) << "frame " << framesRead << " lasts " << delay;
            ++framesRead;
        }
        EXPECT_EQ(framesRead, 91);

        QMovie movie(path);
        ASSERT_TRUE(movie.isValid()) << movie.lastErrorString().toStdString();
        EXPECT_EQ(movie.frameCount(), 91);
        EXPECT_EQ(movie.loopCount(), -1);
        std::set<QRgb> runnerSpots;
        for (int i = 0; i < movie.frameCount(); ++i) {
            ASSERT_TRUE(movie.jumpToFrame(i)) << "frame " << i;
            const QImage frame = movie.currentImage();
            ASSERT_EQ(frame.size(), QSize(165, 165));
            // white outside the content, off the running line
            EXPECT_EQ(frame.pixel(20, 20) & 0xFFFFFF, 0xFFFFFFu) << "frame " << i;
            runnerSpots.insert(frame.pixel(82, 5));
        }
        // the line passes the middle of the top edge in some frames and not in others
        EXPECT_GE(runnerSpots.size(), 2u);
    }
}

TEST(RowImages, MoviePlaysAtFourTimesSpeed)
{
    QMovie movie(rz::resources::path(u"knx_ani"));
    movie.setSpeed(400);
    movie.start();
    EXPECT_EQ(movie.state(), QMovie::Running);
    EXPECT_FALSE(movie.currentPixmap().isNull());
    movie.stop();
}

TEST(WindowIcon, LoadsAt256Pixels)
{
    const QImage icon(rz::resources::path(QString::fromLatin1(rz::resources::kMainIconName)));
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(256, 256));
    EXPECT_TRUE(icon.hasAlphaChannel());
}

TEST(ResourceNames, LookupLowerCasesTheName)
{
    EXPECT_EQ(rz::resources::path(u"Knx_Grijs"), QStringLiteral(":/knx_grijs"));
    for (const char* name : rz::resources::kRowImageNames)
        EXPECT_TRUE(QFile::exists(rz::resources::path(QString::fromLatin1(name)))) << name;
    EXPECT_FALSE(QFile::exists(rz::resources::path(u"knx_grijs.png")));
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
