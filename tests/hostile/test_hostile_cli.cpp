// lucento-cli against hostile input and faults: every file of the hostile
// corpus with a small and a large blur, allocation failures at several
// points of a run, and outputs that cannot be written. Each case must end
// in bounded time, without a crash, either with a result of the input's size
// or with a message and a failure status; the input is never changed.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <malloc.h>
#include <unistd.h>

#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "imgproc/image.h"

namespace {

constexpr int kRunTimeoutMs = 60000;

const QString corpusDir = QStringLiteral(LUCENTO_HOSTILE_DIR);

enum class Expect { Result, Refused, Either };

struct CorpusCase {
    const char* file;
    Expect small;  // --blur small (19 x 19)
    Expect large;  // --blur large (51 x 51)
};

std::ostream& operator<<(std::ostream& os, const CorpusCase& c) { return os << c.file; }

// Every file of tests/data/hostile/. "Either" marks files whose fate depends
// on the platform's decoders (a truncated JPEG decodes with grey rows on one
// system and fails on another, the TIFF plugin may be absent).
const CorpusCase kCorpus[] = {
    {"empty.png", Expect::Refused, Expect::Refused},
    {"truncated.png", Expect::Either, Expect::Refused},
    {"truncated.jpg", Expect::Either, Expect::Refused},
    {"text-named.png", Expect::Refused, Expect::Refused},
    {"header-only.png", Expect::Refused, Expect::Refused},
    {"huge-header.png", Expect::Refused, Expect::Refused},
    {"huge-header.ppm", Expect::Refused, Expect::Refused},
    {"huge-20000x20000.png", Expect::Refused, Expect::Refused},
    {"tiny-1x1.png", Expect::Refused, Expect::Refused},
    {"thin-1x500.png", Expect::Refused, Expect::Refused},
    {"flat-500x1.png", Expect::Refused, Expect::Refused},
    {"small-8x8.png", Expect::Refused, Expect::Refused},
    {"edge-40x40.png", Expect::Result, Expect::Refused},
    {"progressive-160x120.jpg", Expect::Result, Expect::Result},
    {"deep-16bit.png", Expect::Result, Expect::Refused},
    {"alpha.png", Expect::Result, Expect::Refused},
    {"grey.png", Expect::Result, Expect::Refused},
    {"indexed-colour.png", Expect::Result, Expect::Refused},
    {"cmyk.jpg", Expect::Result, Expect::Refused},
    {"multipage.tiff", Expect::Either, Expect::Refused},
    {"scene.bmp", Expect::Result, Expect::Refused},
    {"scene.pgm", Expect::Result, Expect::Refused},
    {"all-black.png", Expect::Result, Expect::Refused},
    {"all-white.png", Expect::Result, Expect::Refused},
    {"one-bright-pixel.png", Expect::Result, Expect::Refused},
    {"with space.png", Expect::Result, Expect::Refused},
    {"hash#1.png", Expect::Result, Expect::Refused},
    {"per%20cent%.png", Expect::Result, Expect::Refused},
    {"grüße-café-ÅΩ.jpg", Expect::Result, Expect::Refused},
    // Damaged metadata: the picture is still deblurred and written.
    {"meta-bad-exif-text.png", Expect::Result, Expect::Refused},
    {"meta-broken-xmp.png", Expect::Result, Expect::Refused},
    {"meta-exif-outside.jpg", Expect::Result, Expect::Refused},
    {"meta-garbage-icc.jpg", Expect::Result, Expect::Refused},
    {"meta-huge-count.jpg", Expect::Result, Expect::Refused},
    {"meta-icc-bomb.png", Expect::Result, Expect::Refused},
    {"meta-icc-cut.png", Expect::Result, Expect::Refused},
    {"meta-icc-part.jpg", Expect::Result, Expect::Refused},
    {"meta-looping-exif.jpg", Expect::Result, Expect::Refused},
    {"meta-orientation-text.jpg", Expect::Result, Expect::Refused},
};

QByteArray checksum(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("unreadable");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

QStringList filesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

struct ToolRun {
    bool finished = false;
    bool crashed = false;
    int code = -1;
    QString err;
};

// Runs `program` with `args` in `dir`, killing it after the time limit.
ToolRun runTool(const QString& program, const QStringList& args, const QString& dir) {
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, args);
    ToolRun run;
    if (!process.waitForStarted(10000)) return run;
    process.closeWriteChannel();
    run.finished = process.waitForFinished(kRunTimeoutMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.code = process.exitCode();
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

ToolRun runCliProcess(const QStringList& args, const QString& dir) {
    return runTool(QStringLiteral(LUCENTO_CLI_PATH), args, dir);
}

// The first line the tool itself wrote to standard error.
QString toolMessage(const QString& err) {
    for (const QString& line : err.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("lucento-cli: "))) return line;
    return QString();
}

// Deblurred name the tool gives an input by default.
QString defaultOutput(const QString& input) {
    const QFileInfo info(input);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral("_deblur.") + info.suffix());
}

class HostileCorpus : public ::testing::TestWithParam<std::tuple<CorpusCase, const char*>> {};

TEST(HostileCorpusTable, CoversEveryCorpusFile) {
    std::set<QString> listed;
    for (const CorpusCase& c : kCorpus) listed.insert(QString::fromUtf8(c.file));
    const QStringList present = filesIn(corpusDir);
    ASSERT_FALSE(present.isEmpty()) << "no corpus in " << corpusDir.toStdString();
    for (const QString& name : present)
        EXPECT_TRUE(listed.count(name)) << name.toStdString() << " has no expectation in the table";
    EXPECT_EQ(listed.size(), size_t(present.size()));
}

TEST_P(HostileCorpus, EndsWithResultOrMessage) {
    const CorpusCase& c = std::get<0>(GetParam());
    const QString blur = QString::fromLatin1(std::get<1>(GetParam()));
    const Expect expect = blur == QLatin1String("small") ? c.small : c.large;
    const QString name = QString::fromUtf8(c.file);
    const QString original = QDir(corpusDir).filePath(name);
    ASSERT_TRUE(QFileInfo::exists(original)) << c.file;

    // Work on a copy, so that the output lands next to it in a private folder.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString input = dir.filePath(name);
    ASSERT_TRUE(QFile::copy(original, input));
    const QByteArray before = checksum(input);

    const ToolRun run = runCliProcess({QStringLiteral("--quiet"), QStringLiteral("--blur"), blur, input}, dir.path());
    ASSERT_TRUE(run.finished) << c.file << " --blur " << blur.toStdString() << ": no end within "
                              << kRunTimeoutMs / 1000 << " s";
    ASSERT_FALSE(run.crashed) << c.file << ": crashed; stderr: " << run.err.toStdString();
    // In a sanitizer build a report ends the tool with a status of its own.
    EXPECT_FALSE(run.err.contains(QLatin1String("Sanitizer"))) << c.file << ": " << run.err.toStdString();

    EXPECT_EQ(checksum(input), before) << c.file << ": the input was changed";
    EXPECT_EQ(checksum(original), before) << c.file << ": the corpus file was changed";

    const QString output = defaultOutput(input);
    const QStringList files = filesIn(dir.path());
    const bool result = run.code == cli_exit::kSuccess || run.code == cli_exit::kKernelRejected;
    if (result) {
        // A result: one new picture of the input's size, nothing else.
        QImageReader reader(output);
        const QImage picture = reader.read();
        ASSERT_FALSE(picture.isNull()) << c.file << ": output unreadable: " << reader.errorString().toStdString();
        EXPECT_EQ(picture.size(), QImageReader(input).size()) << c.file;
        EXPECT_EQ(files.size(), 2) << c.file << ": " << files.join(QLatin1Char(',')).toStdString();
    } else {
        // A refusal or a failed run: a message and no file at all.
        EXPECT_TRUE(run.code == cli_exit::kBadInput || run.code == cli_exit::kRunFailed)
            << c.file << ": exit status " << run.code;
        // The decoders may add lines of their own; ours names the file.
        const QString message = toolMessage(run.err);
        EXPECT_TRUE(message.contains(name)) << c.file << ": no message about the file in '" << run.err.toStdString()
                                            << "'";
        EXPECT_GT(message.size(), name.size() + 30) << c.file << ": message too short: " << run.err.toStdString();
        EXPECT_EQ(files, QStringList{name}) << c.file << ": left " << files.join(QLatin1Char(',')).toStdString();
    }
    if (expect == Expect::Result) {
        EXPECT_TRUE(result) << c.file << " --blur " << blur.toStdString() << ": exit " << run.code << ", "
                            << run.err.toStdString();
    } else if (expect == Expect::Refused) {
        EXPECT_FALSE(result) << c.file << " --blur " << blur.toStdString() << ": gave a result";
    }
}

// Test names from the file names: letters and digits kept, the rest '_'.
std::string caseName(const ::testing::TestParamInfo<HostileCorpus::ParamType>& info) {
    std::string name;
    for (const char ch : std::string(std::get<0>(info.param).file))
        name += (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ? ch : '_';
    return name + "_" + std::get<1>(info.param) + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileCorpus,
                         ::testing::Combine(::testing::ValuesIn(kCorpus), ::testing::Values("small", "large")),
                         caseName);

TEST(HostileMessages, HugePicturesAreRefusedBeforeDecoding) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* file : {"huge-header.png", "huge-20000x20000.png"}) {
        const QString input = dir.filePath(QString::fromLatin1(file));
        ASSERT_TRUE(QFile::copy(QDir(corpusDir).filePath(QString::fromLatin1(file)), input));
        const ToolRun run = runCliProcess({QStringLiteral("--quiet"), input}, dir.path());
        ASSERT_TRUE(run.finished && !run.crashed) << file;
        EXPECT_EQ(run.code, cli_exit::kBadInput) << file << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String("too large")) || run.err.contains(QLatin1String("memory")))
            << file << ": " << run.err.toStdString();
    }
}

// In-process runs, for the faults that need the allocation hook.
class ToolFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // A grey 64 x 48 scene: 1 channel, so the conversion, the estimator's
        // finest level and the deconvolver allocate in increasing sizes.
        QImage scene(QDir(corpusDir).filePath(QStringLiteral("grey.png")));
        ASSERT_FALSE(scene.isNull());
        QVector<QRgb> grey(256);
        for (int i = 0; i < 256; ++i) grey[i] = qRgb(i, i, i);
        scene = scene.convertToFormat(QImage::Format_Indexed8, grey);
        input_ = dir_.filePath(QStringLiteral("scene.png"));
        ASSERT_TRUE(scene.save(input_));
        output_ = dir_.filePath(QStringLiteral("out.png"));
    }

    // Runs runCli with these arguments; returns the status, keeps stderr.
    int cli(std::vector<std::string> args) {
        args.insert(args.begin(), "lucento-cli");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        std::ostringstream captured;
        std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
        const int status = runCli(int(argv.size()), argv.data());
        std::cerr.rdbuf(saved);
        err_ = captured.str();
        return status;
    }

    int deblur() { return cli({"--quiet", "--force", "--blur", "9", "-o", output_.toStdString(), input_.toStdString()}); }

    static int threadCount() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

    QTemporaryDir dir_;
    QString input_;
    QString output_;
    std::string err_;
};

TEST_F(ToolFaults, AllocationFailureEndsTheRunCleanly) {
    // threshold in floats -> where the run breaks off
    struct Case {
        int64_t minFloats;
        const char* where;
    };
    const Case cases[] = {
        {3000, "picture conversion (64 x 48 samples)"},
        {6000, "estimator, finest level's complex planes (2 x 64 x 48)"},
        {60000, "deconvolver, 256 x 256 planes"},
    };
    // A first run plans the transforms and starts FFTW's threads.
    ASSERT_EQ(deblur(), cli_exit::kSuccess) << err_;
    const int threads = threadCount();
    const size_t heldBefore = mallinfo2().uordblks;
    for (const Case& c : cases) {
        QFile::remove(output_);
        failNextAllocationAbove(c.minFloats);
        EXPECT_EQ(deblur(), cli_exit::kRunFailed) << c.where << ": " << err_;
        failNextAllocationAbove(0);
        EXPECT_NE(err_.find("out of memory"), std::string::npos) << c.where << ": " << err_;
        EXPECT_FALSE(QFileInfo::exists(output_)) << c.where << ": a result was written";
        EXPECT_EQ(filesIn(dir_.path()), QStringList{QStringLiteral("scene.png")}) << c.where;
        EXPECT_EQ(threadCount(), threads) << c.where << ": a thread was left behind";
    }
    // Everything the failed runs took was given back (a deconvolver plane
    // alone would be 256 KB).
    const size_t heldAfter = mallinfo2().uordblks;
    EXPECT_LT(heldAfter, heldBefore + 64 * 1024) << "held before " << heldBefore << ", after " << heldAfter;
    // And the next run works.
    EXPECT_EQ(deblur(), cli_exit::kSuccess) << err_;
    EXPECT_TRUE(QFileInfo::exists(output_));
}

TEST_F(ToolFaults, OutputUnderAFileIsRefused) {
    const std::string target = input_.toStdString() + "/out.png";
    EXPECT_EQ(cli({"--quiet", "--blur", "9", "-o", target, input_.toStdString()}), cli_exit::kBadInput);
    EXPECT_NE(err_.find("does not exist"), std::string::npos) << err_;
    EXPECT_EQ(filesIn(dir_.path()), QStringList{QStringLiteral("scene.png")});
}

TEST_F(ToolFaults, OutputInProcIsRefusedOrFails) {
    // /proc takes no new files, not even from root.
    const std::string target = "/proc/lucento-hostile-out.png";
    const int status = cli({"--quiet", "--blur", "9", "-o", target, input_.toStdString()});
    EXPECT_TRUE(status == cli_exit::kBadInput || status == cli_exit::kRunFailed) << status;
    EXPECT_NE(err_.find("lucento-cli: /proc/lucento-hostile-out.png: "), std::string::npos) << err_;
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(target)));
}

TEST_F(ToolFaults, ReadOnlyFolderIsRefused) {
    if (geteuid() == 0) GTEST_SKIP() << "running as root: folder permissions do not stop writes";
    const QString folder = dir_.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const std::string target = QDir(folder).filePath(QStringLiteral("out.png")).toStdString();
    EXPECT_EQ(cli({"--quiet", "--blur", "9", "-o", target, input_.toStdString()}), cli_exit::kBadInput);
    EXPECT_NE(err_.find("not writable"), std::string::npos) << err_;
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(filesIn(folder).isEmpty());
}

TEST_F(ToolFaults, FullDiskKeepsTheExistingFile) {
    // A file-size limit of 1 KB makes every larger write fail as on a full
    // disk (with SIGXFSZ ignored, write() reports EFBIG). The colour scene's
    // result takes several KB.
    const QString colour = dir_.filePath(QStringLiteral("colour.png"));
    ASSERT_TRUE(QFile::copy(QDir(corpusDir).filePath(QStringLiteral("with space.png")), colour));
    const QByteArray old("an older result that must survive");
    {
        QFile existing(output_);
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write(old);
    }
    const QString script = QStringLiteral("trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"");
    const ToolRun run = runTool(QStringLiteral("/bin/bash"),
                                {QStringLiteral("-c"), script, QStringLiteral(LUCENTO_CLI_PATH), QStringLiteral("--quiet"),
                                 QStringLiteral("--force"), QStringLiteral("--blur"), QStringLiteral("9"),
                                 QStringLiteral("-o"), output_, colour},
                                dir_.path());
    ASSERT_TRUE(run.finished);
    ASSERT_FALSE(run.crashed) << run.err.toStdString();
    EXPECT_EQ(run.code, cli_exit::kRunFailed) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("cannot be written"))) << run.err.toStdString();
    QFile existing(output_);
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), old) << "the existing file was damaged";
    const QStringList expected{QStringLiteral("colour.png"), QStringLiteral("out.png"), QStringLiteral("scene.png")};
    EXPECT_EQ(filesIn(dir_.path()), expected) << "a partial file was left behind";
}

}  // namespace
