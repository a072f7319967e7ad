// Photographs through lucento-cli: every sample of the photo table (JPEG with
// EXIF, orientation and a profile, 16-bit PNG and TIFF, grey JPEG, PNG with
// XMP) deblurred with a given 3 x 3 point kernel, so that the result stays
// close to its input, and the output checked for what it must keep: upright
// pixels, the orientation reset, the camera's fields, the title, the exact
// profile, the depth and the JPEG quality.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/picture/photo_samples.h"

using namespace photo_samples;

namespace {

struct Result {
    int code = -1;
    std::string err;
};

std::string readAll(const QString& path) {
    std::ifstream file(path.toStdString(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class PhotoTool : public ::testing::TestWithParam<Sample> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        std::ofstream kernel(path("point.txt").toStdString());
        kernel << "0 0 0\n0 1 0\n0 0 0\n";
    }

    QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

    // Runs the tool quietly with `args` (no shell quoting needed for our names).
    Result run(const std::string& args) const {
        const QString err = path("stderr.txt");
        const std::string command = std::string(LUCENTO_CLI_PATH) + " --quiet --kernel-in " +
                                    path("point.txt").toStdString() + " " + args + " >/dev/null 2>" +
                                    err.toStdString() + " </dev/null";
        const int status = std::system(command.c_str());
        Result result;
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.err = readAll(err);
        QFile::remove(err);
        return result;
    }

    QTemporaryDir dir_;
};

TEST_P(PhotoTool, OutputKeepsWhatThePhotographerKeeps) {
    const Sample& sample = GetParam();
    QImage upright;
    const QString input = writeSample(sample, dir_.path(), upright);
    ASSERT_FALSE(input.isEmpty());
    const QFileInfo info(input);
    const QString output = info.dir().filePath(info.completeBaseName() + QStringLiteral("_deblur.") + info.suffix());

    const Result result = run(input.toStdString());
    ASSERT_EQ(result.code, 0) << result.err;
    // A clean photo gives no warning; a build without Exiv2 says that it
    // copies no metadata.
    if (metadataReadable()) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_NE(result.err.find("no metadata library"), std::string::npos) << result.err;
    }

    // Upright, in the source's depth and channels.
    QImageReader reader(output);
    reader.setAutoTransform(false);
    const QImage written = reader.read();
    ASSERT_FALSE(written.isNull()) << reader.errorString().toStdString();
    ASSERT_EQ(written.size(), upright.size());
    if (sample.bits == 16) {
        EXPECT_EQ(written.format(), sample.grey ? QImage::Format_Grayscale16 : QImage::Format_RGBX64);
        EXPECT_TRUE(hasSixteenBitDetail(written)) << "16-bit output with only 8-bit steps";
    } else {
        EXPECT_EQ(written.isGrayscale(), sample.grey);
        EXPECT_EQ(written.depth(), sample.grey ? 8 : 32);
    }
    // Close to the upright picture, far from the picture as stored.
    const double upright_difference = meanDifference(written, upright);
    EXPECT_GE(upright_difference, 0.0);
    EXPECT_LT(upright_difference, 0.03);
    if (sample.orientation == 3) {
        EXPECT_GT(meanDifference(written, upright.mirrored(true, true)), 0.06);
    }

    if (sample.jpeg) {
        // Quality 95: the tables Qt uses at 95 for the same kind of picture.
        const QByteArray tables = jpegQuantTables(fileBytes(output));
        EXPECT_FALSE(tables.isEmpty());
        EXPECT_EQ(tables, qtJpegQuantTables(upright, 95));
        EXPECT_NE(tables, qtJpegQuantTables(upright, 75));
    }

    if (!metadataReadable()) GTEST_SKIP() << "built without Exiv2: the metadata is not checked";
    const Facts facts = readFacts(output);
    ASSERT_TRUE(facts.readable);
    EXPECT_EQ(facts.orientation, 1) << "the output is upright";
    EXPECT_EQ(facts.software, QStringLiteral("Lucento"));
    EXPECT_EQ(facts.pixelX, upright.width());
    EXPECT_EQ(facts.pixelY, upright.height());
    EXPECT_FALSE(facts.thumbnail);
    if (sample.exif) {
        EXPECT_EQ(facts.make, QString::fromLatin1(kMake));
        EXPECT_EQ(facts.model, QString::fromLatin1(kModel));
    }
    if (sample.xmp) {
        EXPECT_TRUE(facts.xmpTitle.contains(QString::fromLatin1(kTitle))) << facts.xmpTitle.toStdString();
        EXPECT_EQ(facts.xmpOrientation, 1);
    }
    if (sample.icc)
        EXPECT_EQ(facts.icc, sampleProfile()) << "the profile is not byte for byte the source's";
    else
        EXPECT_TRUE(facts.icc.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Samples, PhotoTool, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<Sample>& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.file))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The JPEG quality given on the command line, against Qt's own tables; the
// same for a batch into a folder.
TEST(PhotoToolQuality, JpegQualityOptionReachesTheWriter) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        std::ofstream kernel(dir.filePath(QStringLiteral("point.txt")).toStdString());
        kernel << "0 0 0\n0 1 0\n0 0 0\n";
    }
    QImage upright;
    const QString input = writeSample(kSamples[0], dir.path(), upright);
    ASSERT_FALSE(input.isEmpty());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("out")));
    const QString base = QString::fromLatin1(LUCENTO_CLI_PATH) + QStringLiteral(" --quiet --kernel-in ") +
                         dir.filePath(QStringLiteral("point.txt")) + QLatin1Char(' ');
    for (const int quality : {40, 100}) {
        const QString output = dir.filePath(QStringLiteral("q%1.jpg").arg(quality));
        const QString command = base + QStringLiteral("--jpeg-quality %1 -o %2 %3").arg(quality).arg(output, input);
        ASSERT_EQ(std::system(command.toLocal8Bit().constData()), 0) << command.toStdString();
        EXPECT_EQ(jpegQuantTables(fileBytes(output)), qtJpegQuantTables(upright, quality)) << quality;
    }
    // A batch: every output at the quality given.
    const QString second = dir.filePath(QStringLiteral("second.jpg"));
    ASSERT_TRUE(QFile::copy(input, second));
    const QString command = base + QStringLiteral("--jpeg-quality=60 --output-dir %1 %2 %3")
                                       .arg(dir.filePath(QStringLiteral("out")), input, second);
    ASSERT_EQ(std::system(command.toLocal8Bit().constData()), 0) << command.toStdString();
    for (const char* name : {"out/camera_deblur.jpg", "out/second_deblur.jpg"})
        EXPECT_EQ(jpegQuantTables(fileBytes(dir.filePath(QString::fromLatin1(name)))), qtJpegQuantTables(upright, 60))
            << name;
}

// A batch says once, not per picture, when the build copies no metadata.
TEST(PhotoToolWithoutMetadataLibrary, SaidOnceOrNever) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        std::ofstream kernel(dir.filePath(QStringLiteral("point.txt")).toStdString());
        kernel << "0 0 0\n0 1 0\n0 0 0\n";
    }
    QImage upright;
    const QString first = writeSample(kSamples[0], dir.path(), upright);
    const QString second = writeSample(kSamples[1], dir.path(), upright);
    ASSERT_FALSE(first.isEmpty() || second.isEmpty());
    const QString err = dir.filePath(QStringLiteral("stderr.txt"));
    const QString command = QString::fromLatin1(LUCENTO_CLI_PATH) + QStringLiteral(" --quiet --kernel-in ") +
                            dir.filePath(QStringLiteral("point.txt")) + QLatin1Char(' ') + first + QLatin1Char(' ') +
                            second + QStringLiteral(" 2>") + err;
    ASSERT_EQ(std::system(command.toLocal8Bit().constData()), 0);
    const std::string messages = readAll(err);
    int said = 0;
    for (size_t at = messages.find("no metadata library"); at != std::string::npos;
         at = messages.find("no metadata library", at + 1))
        ++said;
    EXPECT_EQ(said, metadataReadable() ? 0 : 1) << messages;
    if (!metadataReadable()) {
        EXPECT_EQ(messages.find("metadata partly"), std::string::npos) << messages;
    }
}

// The files of the hostile corpus whose metadata is damaged, in one batch:
// every picture is deblurred and written, and each input gets exactly one
// line about the metadata left out.
TEST(PhotoToolDamagedMetadata, EveryPictureWrittenAndToldOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        std::ofstream kernel(dir.filePath(QStringLiteral("point.txt")).toStdString());
        kernel << "0 0 0\n0 1 0\n0 0 0\n";
    }
    const QDir corpus(QStringLiteral(LUCENTO_HOSTILE_DIR));
    const QStringList names = corpus.entryList({QStringLiteral("meta-*")}, QDir::Files, QDir::Name);
    ASSERT_GE(names.size(), 8);
    QString inputs;
    for (const QString& name : names) {
        ASSERT_TRUE(QFile::copy(corpus.filePath(name), dir.filePath(name)));
        inputs += QLatin1Char(' ') + dir.filePath(name);
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("out")));
    const QString err = dir.filePath(QStringLiteral("stderr.txt"));
    const QString command = QString::fromLatin1(LUCENTO_CLI_PATH) + QStringLiteral(" --quiet --kernel-in ") +
                            dir.filePath(QStringLiteral("point.txt")) + QStringLiteral(" --output-dir ") +
                            dir.filePath(QStringLiteral("out")) + inputs + QStringLiteral(" 2>") + err;
    const int status = std::system(command.toLocal8Bit().constData());
    const QString messages = QString::fromStdString(readAll(err));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << messages.toStdString();
    const QStringList lines = messages.split(QLatin1Char('\n'));
    for (const QString& name : names) {
        const QFileInfo info(name);
        const QString output =
            dir.filePath(QStringLiteral("out/") + info.completeBaseName() + QStringLiteral("_deblur.") + info.suffix());
        EXPECT_EQ(QImageReader(output).size(), QImageReader(dir.filePath(name)).size()) << name.toStdString();
        const QString prefix = QStringLiteral("lucento-cli: ") + dir.filePath(name) + QStringLiteral(": metadata");
        int told = 0;
        for (const QString& line : lines) told += line.startsWith(prefix) ? 1 : 0;
        // Without Exiv2 nothing is read that could be damaged; the batch only
        // says once that no metadata is copied.
        EXPECT_EQ(told, metadataReadable() ? 1 : 0) << name.toStdString() << ": " << messages.toStdString();
    }
}

// A region is given on the picture as it is seen, upright: for a photo
// stored on its side (orientation 6: stored 64 x 48, upright 48 x 64) a
// region inside the upright picture is taken, one inside the stored pixels
// only is refused, and the refusal names the upright size.
TEST(PhotoToolRegion, GivenOnTheUprightPicture) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage upright;
    const QString input = writeSample(kSamples[0], dir.path(), upright);
    ASSERT_FALSE(input.isEmpty());
    ASSERT_EQ(kSamples[0].orientation, 6);
    ASSERT_EQ(upright.size(), QSize(48, 64));
    {
        QImageReader stored(input);
        stored.setAutoTransform(false);
        ASSERT_EQ(stored.size(), QSize(64, 48));
    }
    struct Case {
        const char* region;
        int status;
        const char* named;  // in the refusal, else null
    };
    const Case cases[] = {
        {"48x64+0+0", 0, nullptr},
        {"40x60+8+4", 0, nullptr},
        {"64x48+0+0", 1, "(48 x 64 px)"},
    };
    for (const Case& c : cases) {
        const QString output = dir.filePath(QStringLiteral("out-%1.jpg").arg(QString::fromLatin1(c.region).replace(QLatin1Char('+'), QLatin1Char('_'))));
        const QString err = dir.filePath(QStringLiteral("stderr.txt"));
        const QString command = QString::fromLatin1(LUCENTO_CLI_PATH) +
                                QStringLiteral(" --quiet --blur 7 --region %1 -o %2 %3 2>%4")
                                    .arg(QString::fromLatin1(c.region), output, input, err);
        const int status = std::system(command.toLocal8Bit().constData());
        const std::string messages = readAll(err);
        ASSERT_TRUE(WIFEXITED(status)) << c.region;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.region << ": " << messages;
        if (c.named) {
            EXPECT_NE(messages.find(c.named), std::string::npos) << c.region << ": " << messages;
            EXPECT_FALSE(QFile::exists(output)) << c.region;
        } else {
            QImageReader reader(output);
            reader.setAutoTransform(false);
            EXPECT_EQ(reader.size(), upright.size()) << c.region;
        }
    }
}

// Every input is checked before the first run: a region that fits a photo
// only as stored, not upright, stops the tool before it writes anything,
// even for an input listed before it that the region fits.
TEST(PhotoToolRegion, CheckedUprightBeforeAnyRun) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage upright, plainUpright;
    const QString turned = writeSample(kSamples[0], dir.path(), upright);
    const QString plain = writeSample(kSamples[1], dir.path(), plainUpright);
    ASSERT_FALSE(turned.isEmpty());
    ASSERT_FALSE(plain.isEmpty());
    ASSERT_EQ(upright.size(), QSize(48, 64));
    ASSERT_EQ(plainUpright.size(), QSize(64, 48));
    const QString out = dir.filePath(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    const QString err = dir.filePath(QStringLiteral("stderr.txt"));
    const QString command = QString::fromLatin1(LUCENTO_CLI_PATH) +
                            QStringLiteral(" --quiet --blur 7 --region 64x48+0+0 --output-dir %1 %2 %3 2>%4")
                                .arg(out, plain, turned, err);
    const int status = std::system(command.toLocal8Bit().constData());
    const std::string messages = readAll(err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << messages;
    EXPECT_NE(messages.find("(48 x 64 px)"), std::string::npos) << messages;
    EXPECT_TRUE(QDir(out).entryList(QDir::Files).isEmpty()) << messages;
}

}  // namespace
