// Picture files: header checks before decoding, reading with the grey rule,
// and writing through a temporary file.

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <unistd.h>

#include "picture/picture.h"

namespace {

// Checks the picture library on real files in a temporary folder that is made anew for each test.
// Pictures with known pixels are built in memory and travel one way through Qt and the other way
// through the library: Qt saves what probePicture and readPicture must understand, and Qt loads
// what writePictureAtomic has written. Refusals are judged by the reason text when reading and by
// the outcome in SaveResult when writing. After several writes the folder is listed, which shows
// files left behind or lost. This constant names the folder of ready-made bad files, which the
// tests only read.
const QString corpusDir = QStringLiteral(LUCENTO_HOSTILE_DIR);

class PictureFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString path(const char* name) const { return dir_.filePath(QString::fromUtf8(name)); }
    // Hidden files are included so that a leftover temporary file with a leading dot shows up too.
    // Subfolders are neither listed nor entered.
    QStringList files() const { return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
    // A failed ASSERT here returns from this helper only; the calling test runs on, already marked
    // as failed. The file is closed when the helper returns, so the bytes are on disk before the
    // test reads them.
    void writeBytes(const char* name, const QByteArray& bytes) const {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // A file that cannot be opened gives the same empty array as an empty file, so compare the
    // result with content that is not empty.
    QByteArray readBytes(const char* name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QTemporaryDir dir_;
};

// The name becomes the suffix of the test's name, so it must be unique and made of letters, digits
// or underscores.
struct ProbeCase {
    const char* name;
    QImage::Format format;
    int channels;
};

// The fixture brings the temporary folder, the second base brings GetParam(); TEST_P needs both in
// one class.
class ProbeChannels : public PictureFile, public ::testing::WithParamInterface<ProbeCase> {};

// The header tells size and channels without decoding.
TEST_P(ProbeChannels, SizeAndChannelsFromTheHeader) {
    // Width and height differ so that swapping them would be noticed.
    QImage picture(7, 5, GetParam().format);
    // The indexed case needs a colour table. With red, green and blue equal in all 256 entries the
    // palette is purely grey, which is why one channel is expected and not three.
    if (GetParam().format == QImage::Format_Indexed8) {
        QVector<QRgb> grey;
        for (int i = 0; i < 256; ++i) grey.push_back(qRgb(i, i, i));
        picture.setColorTable(grey);
    }
    // A new QImage holds uninitialised memory. For ARGB32 this fill also means fully transparent
    // pixels, and still three channels are expected: alpha is not counted.
    picture.fill(0);
    ASSERT_TRUE(picture.save(path("p.png")));
    PictureInfo info;
    QString reason;
    ASSERT_TRUE(probePicture(path("p.png"), info, reason)) << reason.toStdString();
    EXPECT_EQ(info.width, 7);
    EXPECT_EQ(info.height, 5);
    EXPECT_EQ(info.channels, GetParam().channels);
    EXPECT_EQ(info.fileFormat, QByteArray("png"));
}

INSTANTIATE_TEST_SUITE_P(Picture, ProbeChannels,
                         ::testing::Values(ProbeCase{"Grayscale8", QImage::Format_Grayscale8, 1},
                                           ProbeCase{"Grayscale16", QImage::Format_Grayscale16, 1},
                                           ProbeCase{"IndexedGrey", QImage::Format_Indexed8, 1},
                                           ProbeCase{"RGB32", QImage::Format_RGB32, 3},
                                           ProbeCase{"ARGB32", QImage::Format_ARGB32, 3}),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST_F(PictureFile, BadFilesAreRefusedWithAReason) {
    writeBytes("text.png", "this is not a picture\n");
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("folder")));
    const struct {
        QString file;
        const char* reason;
    } cases[] = {
        {path("missing.png"), "no such file"},
        {path("folder"), "is a folder, not a picture"},
        {path("text.png"), "not a picture this program can read"},
        // 100000 x 100000 claimed by the header: refused before decoding.
        {QDir(corpusDir).filePath(QStringLiteral("huge-header.png")), "too large"},
    };
    // Both entry points must refuse the same file. Only the probe's reason is compared, and only
    // in part, so the rest of the message can be reworded freely.
    for (const auto& c : cases) {
        PictureInfo info;
        QString reason;
        EXPECT_FALSE(probePicture(c.file, info, reason)) << c.file.toStdString();
        EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << c.file.toStdString() << ": " << reason.toStdString();
        QImage picture;
        EXPECT_FALSE(readPicture(c.file, picture, reason)) << c.file.toStdString();
        // A refused read must leave the caller's picture null, not half filled.
        EXPECT_TRUE(picture.isNull());
    }
}

// A colour palette is read as colour; grey formats stay as they are.
TEST_F(PictureFile, ReadKeepsGreyAndExpandsColourPalettes) {
    // Index 0 is red and index 1 is blue, so a mix-up of the indices would show as swapped pixels
    // below.
    QImage palette(2, 1, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(255, 0, 0), qRgb(0, 0, 255)});
    palette.setPixel(0, 0, 0);
    palette.setPixel(1, 0, 1);
    ASSERT_TRUE(palette.save(path("palette.png")));
    QImage grey16(2, 1, QImage::Format_Grayscale16);
    // 1000 cannot survive an 8-bit step: 1000 / 257 is about 3.9, and the neighbouring 8-bit
    // levels 3 and 4 widen back to 771 and 1028.
    reinterpret_cast<quint16*>(grey16.scanLine(0))[0] = 1000;
    reinterpret_cast<quint16*>(grey16.scanLine(0))[1] = 65535;
    ASSERT_TRUE(grey16.save(path("deep.png")));

    QImage picture;
    QString reason;
    ASSERT_TRUE(readPicture(path("palette.png"), picture, reason)) << reason.toStdString();
    EXPECT_EQ(pictureChannels(picture.format()), 3);
    EXPECT_EQ(picture.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(picture.pixel(1, 0), qRgb(0, 0, 255));

    ASSERT_TRUE(readPicture(path("deep.png"), picture, reason)) << reason.toStdString();
    // This must stop the test on a mismatch, because the next line reads the row as 16-bit
    // samples.
    ASSERT_EQ(picture.format(), QImage::Format_Grayscale16);
    EXPECT_EQ(reinterpret_cast<const quint16*>(picture.constScanLine(0))[0], 1000);
}

// Bytes in memory go through the same checks and the same grey rule.
TEST_F(PictureFile, ReadsFromMemoryLikeFromAFile) {
    // One palette entry is coloured and one is grey, and only the pixel at (2, 1) uses the
    // coloured one. A single coloured entry is enough for the picture to be read as colour.
    QImage palette(3, 2, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(0, 128, 255), qRgb(40, 40, 40)});
    palette.fill(1);
    palette.setPixel(2, 1, 0);
    ASSERT_TRUE(palette.save(path("palette.png")));
    QImage fromFile;
    QImage fromBytes;
    QString reason;
    ASSERT_TRUE(readPicture(path("palette.png"), fromFile, reason)) << reason.toStdString();
    ASSERT_TRUE(readPictureData(readBytes("palette.png"), fromBytes, reason)) << reason.toStdString();
    EXPECT_EQ(fromBytes.format(), QImage::Format_ARGB32);
    // QImage compares size and format as well as pixels, so both routes must end in the same
    // format.
    EXPECT_EQ(fromBytes, fromFile);
    EXPECT_EQ(fromBytes.pixel(2, 1), qRgb(0, 128, 255));

    QFile huge(QDir(corpusDir).filePath(QStringLiteral("huge-header.png")));
    ASSERT_TRUE(huge.open(QIODevice::ReadOnly));
    EXPECT_FALSE(readPictureData(huge.readAll(), fromBytes, reason));
    EXPECT_TRUE(reason.contains(QLatin1String("too large"))) << reason.toStdString();
    EXPECT_FALSE(readPictureData(QByteArray("GIF89a garbage"), fromBytes, reason));
    EXPECT_FALSE(reason.isEmpty());
}

// A 16-bit grey picture is written as one: the write keeps the format.
TEST_F(PictureFile, WriteSavesTheWholePictureInItsFormat) {
    QImage deep(3, 2, QImage::Format_Grayscale16);
    for (int y = 0; y < 2; ++y) {
        // The samples run from 7 to 32007 and none is a multiple of 257, so a detour through 8
        // bits would change every one of them.
        for (int x = 0; x < 3; ++x) reinterpret_cast<quint16*>(deep.scanLine(y))[x] = quint16(1000 * x + 30000 * y + 7);
    }
    const SaveResult result = writePictureAtomic(deep, path("deep.png"));
    ASSERT_TRUE(result.saved()) << result.reason.toStdString();
    EXPECT_FALSE(result.inPlace);
    const QImage back(path("deep.png"));
    ASSERT_EQ(back.format(), QImage::Format_Grayscale16);
    EXPECT_EQ(back, deep);
    EXPECT_EQ(files(), QStringList{QStringLiteral("deep.png")}) << "no temporary file left";
}

// Deep pictures keep 16 bits where the format holds them and become 8-bit
// elsewhere; 8-bit pictures stay 8-bit. Every row read back in its own depth.
struct DepthCase {
    // The suffix selects the file format, written is the format of the picture handed to the
    // writer, and readBack is what Qt reports after loading the file.
    const char* file;
    QImage::Format written;
    QImage::Format readBack;
};

class WriteDepth : public PictureFile, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(WriteDepth, FormatDecidesTheDepth) {
    const DepthCase& c = GetParam();
    const bool grey = c.written == QImage::Format_Grayscale16 || c.written == QImage::Format_Grayscale8;
    // The pattern is always drawn in 16 bits; the conversion below narrows it for the 8-bit cases
    // and changes nothing for the others.
    QImage picture(6, 4, grey ? QImage::Format_Grayscale16 : QImage::Format_RGBX64);
    for (int y = 0; y < 4; ++y) {
        quint16* line = reinterpret_cast<quint16*>(picture.scanLine(y));
        // A row has 6 grey samples or 24 colour samples, of which every fourth is the unused alpha
        // and must be 65535. Large values wrap around in quint16: i = 9, y = 0 gives 72009, stored
        // as 6473. Only a varied pattern matters, not a smooth one.
        for (int i = 0; i < 6 * (grey ? 1 : 4); ++i) line[i] = quint16(i % 4 == 3 && !grey ? 65535 : 9000 + 7001 * i + 1003 * y);
    }
    picture = picture.convertToFormat(c.written);
    const SaveResult result = writePictureAtomic(picture, path(c.file));
    ASSERT_TRUE(result.saved()) << result.reason.toStdString();
    const QImage back(path(c.file));
    EXPECT_EQ(back.format(), c.readBack) << c.file;
    // The comparison needs equal formats, hence the conversion: the RGB888 picture comes back as
    // RGB32. The jpg, bmp and pgm cases are checked for their format only.
    if (QByteArray(c.file).endsWith("png") || QByteArray(c.file).endsWith("tiff")) {
        EXPECT_EQ(back, picture.convertToFormat(c.readBack)) << c.file;  // lossless
    }
}

INSTANTIATE_TEST_SUITE_P(
    Write, WriteDepth,
    ::testing::Values(DepthCase{"grey16.png", QImage::Format_Grayscale16, QImage::Format_Grayscale16},
                      DepthCase{"colour16.png", QImage::Format_RGBX64, QImage::Format_RGBX64},
                      DepthCase{"grey16.tiff", QImage::Format_Grayscale16, QImage::Format_Grayscale16},
                      DepthCase{"colour16.tiff", QImage::Format_RGBX64, QImage::Format_RGBX64},
                      DepthCase{"grey8.png", QImage::Format_Grayscale8, QImage::Format_Grayscale8},
                      DepthCase{"colour8.tiff", QImage::Format_RGB888, QImage::Format_RGB32},
                      DepthCase{"grey16.jpg", QImage::Format_Grayscale16, QImage::Format_Grayscale8},
                      DepthCase{"colour16.jpg", QImage::Format_RGBX64, QImage::Format_RGB32},
                      DepthCase{"colour16.bmp", QImage::Format_RGBX64, QImage::Format_RGB32},
                      DepthCase{"grey16.pgm", QImage::Format_Grayscale16, QImage::Format_Grayscale8}),
    [](const ::testing::TestParamInfo<DepthCase>& info) {
        std::string name(info.param.file);
        // Test names may not contain a dot, so grey16.png becomes grey16_png. Keeping the suffix
        // keeps the four grey16 cases apart.
        for (char& ch : name) ch = ch == '.' ? '_' : ch;
        return name;
    });

// JPEG quality: a larger file at a higher quality, Qt's default of 75 below
// ours of 95; values outside 1..100 are clamped, not refused.
TEST_F(PictureFile, JpegQualityReachesTheEncoder) {
    // Strong fine detail makes the file size react to the quality; a flat picture would compress
    // to nearly the same size at each setting.
    QImage picture(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) picture.setPixel(x, y, qRgb((x * 37 + y * 11) % 256, (x * y) % 256, (x ^ y) * 4 % 256));
    // Each call overwrites q.jpg, so only the returned size may be kept. The check is an EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    const auto sizeAt = [&](int quality) {
        SaveOptions options;
        options.quality = quality;
        EXPECT_TRUE(writePictureAtomic(picture, path("q.jpg"), options).saved());
        return QFile(path("q.jpg")).size();
    };
    SaveOptions defaults;
    EXPECT_EQ(defaults.quality, 95);
    EXPECT_TRUE(writePictureAtomic(picture, path("default.jpg")).saved());
    const qint64 atDefault = QFile(path("default.jpg")).size();
    // The same picture at the same quality encodes to the same size, so equal sizes stand for
    // equal settings here and in the clamping checks below.
    EXPECT_EQ(atDefault, sizeAt(95));
    EXPECT_LT(sizeAt(75), atDefault);
    EXPECT_LT(sizeAt(20), sizeAt(75));
    EXPECT_EQ(sizeAt(0), sizeAt(1));
    EXPECT_EQ(sizeAt(250), sizeAt(100));
}

// Metadata asked for but none to copy onto a BMP: saved, and the result says
// what was left out (the picture never depends on its metadata).
TEST_F(PictureFile, MetadataLeftOutIsReportedNotFatal) {
    QImage picture(8, 6, QImage::Format_RGB32);
    picture.fill(qRgb(90, 120, 150));
    SaveOptions options;
    // An empty PhotoMetadata is not the same as leaving the option unset: metadata is requested,
    // but there is nothing in it.
    options.metadata = PhotoMetadata();
    // Nothing to carry: nothing said, whatever the format.
    if (metadataSupported()) {
        const SaveResult plain = writePictureAtomic(picture, path("plain.bmp"), options);
        ASSERT_TRUE(plain.saved());
        EXPECT_TRUE(plain.warnings.isEmpty()) << plain.warnings.join(QLatin1Char('|')).toStdString();
        // Removed so that the folder listing at the end of the test finds out.bmp alone.
        ASSERT_TRUE(QFile::remove(path("plain.bmp")));
    }
    // A profile and a warning from reading the photo.
    options.metadata->iccProfile = QColorSpace(QColorSpace::SRgb).iccProfile();
    options.metadata->warnings << QStringLiteral("The XMP could not be read; it is not copied.");
    const SaveResult result = writePictureAtomic(picture, path("out.bmp"), options);
    ASSERT_TRUE(result.saved()) << result.reason.toStdString();
    EXPECT_EQ(QImage(path("out.bmp")), picture);
    // Two are needed: the warning from reading, passed on first, and one for the profile. The
    // passed-on text also contains "not copied", so without this count the check on the last
    // warning could be met by it alone. The ASSERT also guards first() and last() against an empty
    // list.
    ASSERT_GE(result.warnings.size(), 2) << result.warnings.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(result.warnings.first(), options.metadata->warnings.first());
    EXPECT_TRUE(result.warnings.last().contains(QLatin1String("not copied")));
    EXPECT_EQ(files(), QStringList{QStringLiteral("out.bmp")});
}

TEST_F(PictureFile, RefusedWritesTouchNothing) {
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(qRgb(10, 20, 30));
    // The content is deliberately not a picture, so an overwrite by the encoder could not go
    // unnoticed.
    writeBytes("old.png", "keep me");

    // Qt reads GIF but does not write it, and the next name has no suffix to choose a format from;
    // both end in the same outcome.
    SaveResult result = writePictureAtomic(picture, path("out.gif"));
    EXPECT_EQ(result.outcome, SaveOutcome::UnknownFormat);
    result = writePictureAtomic(picture, path("noSuffix"));
    EXPECT_EQ(result.outcome, SaveOutcome::UnknownFormat);

    SaveOptions keep;
    keep.replaceExisting = false;
    result = writePictureAtomic(picture, path("old.png"), keep);
    EXPECT_EQ(result.outcome, SaveOutcome::Exists);
    EXPECT_EQ(readBytes("old.png"), QByteArray("keep me"));

    // The parent folder does not exist, and the expected outcome shows that the writer does not
    // create it.
    result = writePictureAtomic(picture, path("nowhere/out.png"));
    EXPECT_EQ(result.outcome, SaveOutcome::NotOpened);
    EXPECT_FALSE(result.reason.isEmpty());
    EXPECT_EQ(files(), QStringList{QStringLiteral("old.png")});
}

// A failing encoder leaves the existing file as it was and nothing else.
TEST_F(PictureFile, FailedWriteKeepsTheExistingFile) {
    writeBytes("old.txt", "an older result");
    const SaveResult result = writeFileAtomic(path("old.txt"), [](QIODevice& device, QString& reason) {
        // Some bytes are written before the failure, so the test covers an encoder that stops
        // midway and not just one that never starts.
        device.write("half a fil");
        reason = QStringLiteral("encoder gave up");
        return false;
    });
    EXPECT_EQ(result.outcome, SaveOutcome::NotWritten);
    // The callback's own reason must reach the caller unchanged.
    EXPECT_EQ(result.reason, QStringLiteral("encoder gave up"));
    EXPECT_EQ(readBytes("old.txt"), QByteArray("an older result"));
    EXPECT_EQ(files(), QStringList{QStringLiteral("old.txt")});
}

// Where no new file can be made, an existing writable file is written in place.
TEST_F(PictureFile, ReadOnlyFolderWritesAnExistingFileInPlace) {
    if (geteuid() == 0) GTEST_SKIP() << "running as root: folder permissions do not stop writes";
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("locked")));
    writeBytes("locked/old.png", "old");
    const QString folder = path("locked");
    // Without write permission on the folder no entry can be created, renamed or removed, but a
    // file already in it can still be opened and rewritten.
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(qRgb(10, 20, 30));
    // Both writes run before anything is checked, so that the permissions are restored whatever
    // the results are. A folder left locked could not be emptied when the temporary folder is
    // removed.
    const SaveResult replaced = writePictureAtomic(picture, path("locked/old.png"));
    const SaveResult created = writePictureAtomic(picture, path("locked/new.png"));
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(replaced.saved()) << replaced.reason.toStdString();
    EXPECT_TRUE(replaced.inPlace);
    EXPECT_EQ(QImage(path("locked/old.png")).convertToFormat(QImage::Format_RGB32), picture);
    // There is no existing new.png to fall back on, so writing in place is impossible and the save
    // must fail.
    EXPECT_EQ(created.outcome, SaveOutcome::NotOpened);
}

}  // namespace
