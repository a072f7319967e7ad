/*
 * Drives the command-line tool mostly from outside, as a separate process, and checks its exit
 * code, both output streams, the pictures it writes and its JSON report. A fixture gives each test
 * its own temporary folder; helpers put drawn, blurred pictures and text files there, then run()
 * starts the tool through the shell and collects the result. The exit codes expected are 0 for
 * success, 1 for bad usage or input, 2 for lack of memory, 3 for a refused kernel and 130 for an
 * interrupt. Two tests go round run(): the interrupt test needs the process id, and the memory
 * test calls runCli inside the test process.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "deblur/kernel_diagnostics.h"
#include "picture/kernel_file.h"
#include "picture/picture.h"
#include "test_support.h"

using test_support::drawScene;
using test_support::makeKernel;
using test_support::motionKernel;
const auto convolve = test_support::convolveReplicate;

namespace {

// What one run of the tool left behind: its exit code and the full text of both streams, read once
// the process had ended.
struct Result {
    // An exit status lies in 0 to 255, so -1 cannot be mistaken for one; it stays when the command
    // did not exit normally.
    int code = -1;
    std::string out;
    std::string err;
};

// Reads the bytes as they are, without newline translation. A file that cannot be opened gives an
// empty string and no error, so callers notice a missing file only through the comparison or the
// parse that follows.
std::string readAll(const QString& path) {
    std::ifstream file(path.toStdString(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// GoogleTest builds a new fixture object for each test, so tests share no files and can reuse
// names such as in.png and out.png.
class CliTool : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // Only builds the name; the file need not exist, which the tests for missing inputs and for
    // outputs rely on.
    QString path(const QString& name) const { return dir_.filePath(name); }
    std::string p(const char* name) const { return path(QString::fromLatin1(name)).toStdString(); }

    // Runs the tool with `args` (no shell quoting needed for our names).
    Result run(const std::string& args) const {
        // These two names are taken by run(): a test's own file called stdout.txt or stderr.txt
        // would be overwritten here and removed below.
        const QString out = path(QStringLiteral("stdout.txt"));
        const QString err = path(QStringLiteral("stderr.txt"));
        // The string goes through the shell, so a space in `args` separates arguments and a file
        // name holding one would be split. Standard input is /dev/null, so the tool cannot wait
        // for the terminal.
        const std::string command = std::string(LUCENTO_CLI_PATH) + " " + args + " >" +
                                    out.toStdString() + " 2>" + err.toStdString() + " </dev/null";
        // system() returns a wait status, not the exit code itself; it has to go through WIFEXITED
        // and WEXITSTATUS before it can be compared with 0, 1 or 3.
        const int status = std::system(command.c_str());
        Result result;
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readAll(out);
        result.err = readAll(err);
        // Removed after reading, so the folder holds only what the test and the tool put there.
        QFile::remove(out);
        QFile::remove(err);
        return result;
    }

    // A blurred colour scene, written as PNG.
    std::string writeScene(const char* name, int height, int width, int channels = 3) const {
        // The height comes before the width here, while QSize and the tool's messages put the
        // width first: writeScene(name, 40, 44) gives a picture of QSize(44, 40). With `channels`
        // 1 toQImage makes an indexed picture with a grey table, which counts as stored grey.
        const Image blurred = convolve(drawScene(height, width, channels, 21), motionKernel(7, 5));
        // EXPECT and not ASSERT, because ASSERT returns from the function without a value and so
        // compiles only in void functions. A name with a folder in it, such as a/x.png, needs that
        // folder made first.
        EXPECT_TRUE(toQImage(blurred).save(path(QString::fromLatin1(name))));
        return p(name);
    }

    // The stream is closed and flushed when the function returns, so the file is complete before
    // the caller can start the tool on it.
    std::string writeText(const char* name, const std::string& text) const {
        std::ofstream file(p(name));
        file << text;
        return p(name);
    }

    // Deletes the folder with its contents when the fixture is destroyed, also after a failed
    // test.
    QTemporaryDir dir_;
};

// A text kernel as written, not normalised again.
bool readKernelText(const std::string& path, Image& kernel, std::string& error) {
    // A missing file reaches the parser as empty text, so the failure has to show in the parser's
    // result and not in the reading.
    return kernel_text::parse(readAll(QString::fromStdString(path)), kernel, error);
}

TEST_F(CliTool, HelpAndVersion) {
    const Result help = run("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage: lucento-cli [options] INPUT..."), std::string::npos);
    EXPECT_NE(help.out.find("--kernel-in FILE"), std::string::npos);
    const Result version = run("--version");
    EXPECT_EQ(version.code, 0);
    // The whole output is compared, not searched: one line with the version and nothing else. The
    // macro is a string literal, which the compiler joins with its neighbours.
    EXPECT_EQ(version.out, "lucento-cli " LUCENTO_VERSION "\n");
}

// The pictures named here are never created, so each row also shows that the usage error is
// reported ahead of any complaint about a missing file.
TEST_F(CliTool, BadUsageExitsOneWithAHint) {
    const struct {
        const char* args;
        const char* message;
    } cases[] = {{"", "lucento-cli: no input picture given"},
                 {"--bogus a.png", "lucento-cli: unknown option '--bogus'"},
                 {"--blur 200 a.png", "blur size '200' is out of range: sides must be 3 to 121"},
                 {"--blur 1 a.png", "blur size '1' is out of range"},
                 {"--blur 7y7 a.png", "blur size '7y7' is not auto, small, medium, large, N or HxW"},
                 {"--quality 9 a.png", "quality '9' is not low, medium or high"},
                 {"-o x.png a.png b.png", "-o/--output takes one input picture"}};
    for (const auto& c : cases) {
        const Result r = run(c.args);
        // The arguments are added to each failure message because they are the only thing that
        // tells which row of the table failed.
        EXPECT_EQ(r.code, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find("Try 'lucento-cli --help'"), std::string::npos) << c.args;
    }
}

// Each row pairs one broken input with the start of the message expected for it. The picture, the
// kernel and the output are otherwise usable, so the fault named is the only one the tool can
// meet.
TEST_F(CliTool, BadInputExitsOneNamingTheFileAndTheReason) {
    const std::string picture = writeScene("scene.png", 64, 64);
    // 20 high and 24 wide, which the message below gives as 24 x 20 px; unequal sides show up a
    // swapped order.
    const std::string tiny = writeScene("tiny.png", 20, 24);
    const std::string dot = writeScene("dot.png", 4, 4);
    // Named .png but holding text, so the suffix alone must not make it pass as a picture.
    const std::string text = writeText("notes.png", "this is not a picture\n");
    // Two rows of two numbers: a well-formed kernel whose only fault is its even sides.
    const std::string even = writeText("even.txt", "1 1\n1 1\n");
    // Five entries of -1 and four zeros add up to the -5 the message quotes.
    const std::string negative = writeText("negative.txt", "0 -1 0\n-1 -1 -1\n0 -1 0\n");
    // The word stands in the second row, so the reported line number has to count from 1.
    const std::string badNumber = writeText("bad.txt", "0 1 0\n1 one 1\n0 1 0\n");
    QDir(dir_.path()).mkdir(QStringLiteral("folder"));
    const std::string folder = p("folder");
    // The spaces at both ends let the rows join this with other arguments by plain concatenation.
    const std::string out = " -o " + p("out.png") + " ";
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {out + p("missing.png"), p("missing.png") + ": no such file"},
        {out + text, text + ": not a picture this program can read"},
        {out + folder, folder + ": is a folder, not a picture"},
        {"--blur large" + out + tiny,
         tiny + ": The picture (24 x 20 px) is too small for a blur size of 51 x 51 px; choose a smaller"},
        {"--blur 3" + out + dot, dot + ": The picture (4 x 4 px) is too small for a blur size of 3 x 3 px"},
        {"--kernel-in " + even + out + picture, even + ": kernel sides must be odd, got 2 x 2"},
        {"--kernel-in " + negative + out + picture, negative + ": kernel sum is -5, it must be positive"},
        {"--kernel-in " + badNumber + out + picture, badNumber + ": line 2: 'one' is not a number"},
        {"--kernel-in " + p("nokernel.txt") + out + picture, p("nokernel.txt") + ": no such file"},
        {"-o " + p("out.gif") + " " + picture, p("out.gif") + ": cannot write pictures of type 'gif'"},
        {"-o " + p("out") + " " + picture, p("out") + ": has no suffix to tell the picture format"},
        {"-o " + p("nowhere/out.png") + " " + picture, p("nowhere/out.png") + ": folder "},
        {"--output-dir " + p("nowhere") + " " + picture, p("nowhere") + ": no such folder"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.args;
        // The program name is put in front here, so the message must follow it directly, beginning
        // with the file or folder at fault.
        EXPECT_NE(r.err.find("lucento-cli: " + c.message), std::string::npos) << c.args << "\n" << r.err;
        // Checked after each row, so a refused run that wrote a picture is caught at the row that
        // did it and not at a later one.
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("out.png")))) << c.args;
    }
}

// Goes through three refusals: the output is the input itself, the output exists, and two inputs
// lead to one output. In between, a forced run shows that an existing file can be replaced when
// asked.
TEST_F(CliTool, NeverOverwritesAnInputNorAnOutputWithoutForce) {
    const std::string input = writeScene("in.png", 48, 48);
    const std::string before = readAll(QString::fromStdString(input));
    // --force is given on purpose: it lifts the ban on replacing an existing file, but not the one
    // on writing over an input.
    const Result self = run("-q --force -o " + input + " " + input);
    EXPECT_EQ(self.code, 1);
    EXPECT_NE(self.err.find(input + ": is an input picture; refusing to overwrite it"), std::string::npos)
        << self.err;
    // Compares the file's bytes and not its pixels, so even a rewrite with the same picture but
    // other encoding would show.
    EXPECT_EQ(readAll(QString::fromStdString(input)), before);

    // The content is no picture at all, so any write by the tool is bound to change it.
    const std::string output = writeText("out.png", "keep me");
    const Result refused = run("-q --blur 7 -o " + output + " " + input);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find(output + ": already exists; use --force to overwrite it"), std::string::npos)
        << refused.err;
    EXPECT_EQ(readAll(QString::fromStdString(output)), "keep me");

    const Result forced = run("-q -f --blur 7 -o " + output + " " + input);
    EXPECT_EQ(forced.code, 0) << forced.err;
    // The same path held the text "keep me" before; that it now decodes as a 48 x 48 picture
    // proves the replacement.
    EXPECT_EQ(QImage(QString::fromStdString(output)).size(), QSize(48, 48));

    // Two inputs of the same name would meet in one output folder.
    QDir(dir_.path()).mkdir(QStringLiteral("a"));
    QDir(dir_.path()).mkdir(QStringLiteral("b"));
    QDir(dir_.path()).mkdir(QStringLiteral("outdir"));
    const std::string a = writeScene("a/x.png", 40, 40);
    const std::string b = writeScene("b/x.png", 40, 40);
    // Both inputs would become outdir/x_deblur.png. The run must stop before the first is written,
    // so the check below expects no file rather than one of the two.
    const Result clash = run("-q --blur 7 --output-dir " + p("outdir") + " " + a + " " + b);
    EXPECT_EQ(clash.code, 1);
    EXPECT_NE(clash.err.find(p("outdir/x_deblur.png") + ": would be written for two inputs"), std::string::npos)
        << clash.err;
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("outdir/x_deblur.png"))));
}

TEST_F(CliTool, DefaultNamesNextToTheInputOrInTheOutputFolder) {
    // A second dot in the name: only the last suffix may be cut off, giving photo.v2_deblur.png
    // and not photo_deblur.png.
    const std::string first = writeScene("photo.v2.png", 40, 44);
    const std::string second = writeScene("grey.png", 40, 40, 1);
    const Result r = run("-q --blur 5 " + first + " " + second);
    ASSERT_EQ(r.code, 0) << r.err;
    // With -q a successful run prints nothing on either stream.
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    const QImage colour(path(QStringLiteral("photo.v2_deblur.png")));
    EXPECT_EQ(colour.size(), QSize(44, 40));
    const QImage grey(path(QStringLiteral("grey_deblur.png")));
    EXPECT_EQ(grey.size(), QSize(40, 40));
    EXPECT_TRUE(grey.isGrayscale()) << "a grey picture stays grey";

    QDir(dir_.path()).mkdir(QStringLiteral("results"));
    const Result intoFolder = run("-q --blur 5 --output-dir " + p("results") + " " + first + " " + second);
    ASSERT_EQ(intoFolder.code, 0) << intoFolder.err;
    // entryList sorts by name, so grey comes before photo although the inputs were given the other
    // way round.
    EXPECT_EQ(QDir(path(QStringLiteral("results"))).entryList(QDir::Files),
              (QStringList{QStringLiteral("grey_deblur.png"), QStringLiteral("photo.v2_deblur.png")}))
        << "no temporary files are left behind";
}

// One way of storing a picture and the channel count the tool must report for it.
struct ChannelCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    QImage::Format format;
    bool greyPalette;  // for Indexed8
    int channels;
};

// Joins the tool fixture with a parameter, so the test below runs once for each ChannelCase with a
// folder of its own.
class CliChannels : public CliTool, public ::testing::WithParamInterface<ChannelCase> {};

// Pictures stored grey are deblurred as one channel and written grey; every
// other picture (an indexed one with a colour palette too) in colour.
TEST_P(CliChannels, GreyStaysGreyColourStaysColour) {
    const ChannelCase& c = GetParam();
    QImage scene(48, 40, QImage::Format_RGB32);
    for (int y = 0; y < scene.height(); ++y) {
        for (int x = 0; x < scene.width(); ++x) {
            // A checkerboard of cells 6 wide and 5 high with the levels 40 and 200: at (6, 0) the
            // sum is 1 + 0, odd, so 160 + 40 = 200. In colour that is (200, 55, 100) against (40,
            // 215, 20), far from grey in both cells.
            const int v = ((x / 6 + y / 5) % 2) * 160 + 40;
            scene.setPixel(x, y, c.channels == 1 ? qRgb(v, v, v) : qRgb(v, 255 - v, v / 2));
        }
    }
    QImage picture;
    if (c.format == QImage::Format_Indexed8) {
        QVector<QRgb> table;
        // Entry i of the colour palette follows the same formula as the scene, so entries 40 and
        // 200 hold its two colours exactly and the conversion to the palette loses nothing.
        for (int i = 0; i < 256; ++i) table.push_back(c.greyPalette ? qRgb(i, i, i) : qRgb(i, 255 - i, i / 2));
        picture = scene.convertToFormat(QImage::Format_Indexed8, table);
    } else {
        picture = scene.convertToFormat(c.format);
    }
    // If Qt had given another format, the case would pass or fail for a kind of picture it does
    // not name.
    ASSERT_EQ(picture.format(), c.format);
    const QString input = path(QStringLiteral("in.png"));
    ASSERT_TRUE(picture.save(input));

    // The same run is judged twice: the report tells how many channels were deblurred, the picture
    // read back tells how the result was stored.
    const Result r = run("-q --blur 5 --report " + p("r.json") + " -o " + p("out.png") + " " + input.toStdString());
    ASSERT_EQ(r.code, 0) << r.err;
    const QJsonObject run0 =
        QJsonDocument::fromJson(QByteArray::fromStdString(readAll(path(QStringLiteral("r.json")))))
            .object()[QStringLiteral("runs")]
            .toArray()[0]
            .toObject();
    EXPECT_EQ(run0[QStringLiteral("channels")].toInt(), c.channels);
    const QImage out(path(QStringLiteral("out.png")));
    ASSERT_EQ(out.size(), QSize(48, 40));
    if (c.channels == 1) {
        EXPECT_TRUE(out.isGrayscale()) << "format " << out.format();
        // isGrayscale is also true for an RGB picture whose channels happen to be equal. Only the
        // format of the decoded file shows that it was stored as grey.
        EXPECT_TRUE(out.format() == QImage::Format_Grayscale8 || out.format() == QImage::Format_Indexed8 ||
                    out.format() == QImage::Format_Grayscale16)
            << "written as a grey file, not RGB: format " << out.format();
    } else {
        EXPECT_FALSE(out.isGrayscale());
    }
}

// The function at the end supplies the name of each case, so a failure reads as Grayscale16 or
// IndexedColour and not as a number.
INSTANTIATE_TEST_SUITE_P(
    Tool, CliChannels,
    ::testing::Values(ChannelCase{"Grayscale8", QImage::Format_Grayscale8, false, 1},
                      ChannelCase{"Grayscale16", QImage::Format_Grayscale16, false, 1},
                      ChannelCase{"IndexedGrey", QImage::Format_Indexed8, true, 1},
                      ChannelCase{"IndexedColour", QImage::Format_Indexed8, false, 3},
                      ChannelCase{"RGB32", QImage::Format_RGB32, false, 3}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

// Run without -q, as the other tests silence what is checked here. Both streams go to files, so
// the tool sees no terminal.
TEST_F(CliTool, ProgressOnStandardErrorTraceOnStandardOutput) {
    const std::string input = writeScene("in.png", 40, 40);
    const Result r = run("--blur 5 --processor cpu -o " + p("out.png") + " " + input);
    ASSERT_EQ(r.code, 0) << r.err;
    // rfind with position 0 can match only at the very start, so this says that the output begins
    // with the line.
    EXPECT_EQ(r.out.rfind("using cpu...\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("outer loop: "), std::string::npos);
    // Not a terminal: plain percentages, ending at 99.
    EXPECT_NE(r.err.find("in.png: 99%\n"), std::string::npos) << r.err;
    // A carriage return redraws a line on a terminal; in a file it would leave one long line of
    // overwritten percentages.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
}

// First a blind run writes its kernel as text, then a second run takes that text as its kernel and
// writes it out as a picture. Comparing both kernels and both results covers reading and writing
// in the two formats.
TEST_F(CliTool, KernelOutAndKernelInRoundTrip) {
    const std::string input = writeScene("in.png", 64, 64);
    const Result blind =
        run("-q --blur 7 --no-dering -o " + p("blind.png") + " --kernel-out " + p("k.txt") + " " + input);
    ASSERT_EQ(blind.code, 0) << blind.err;
    Image estimated;
    std::string error;
    ASSERT_TRUE(readKernelText(p("k.txt"), estimated, error)) << error;
    EXPECT_EQ(estimated.width, 7);
    EXPECT_EQ(estimated.height, 7);

    // --no-dering is repeated from the first run, since both must restore with the same settings
    // for the pictures to be comparable.
    const Result given = run("-q --no-dering --kernel-in " + p("k.txt") + " -o " + p("given.png") +
                             " --kernel-out " + p("k2.png") + " " + input);
    ASSERT_EQ(given.code, 0) << given.err;
    Image back;
    QString reason;
    ASSERT_TRUE(readKernelFile(path(QStringLiteral("k2.png")), back, reason)) << reason.toStdString();
    ASSERT_EQ(back.width, 7);
    // 49 is 7 x 7, the side given with --blur 7. The small tolerance leaves room for the rounding
    // of the text and of the picture's samples.
    for (int i = 0; i < 49; ++i) EXPECT_NEAR(back.data[i], estimated.data[i], 1e-4f) << i;

    // The same kernel gives the same picture, blind or given.
    const QImage a(path(QStringLiteral("blind.png")));
    const QImage b(path(QStringLiteral("given.png")));
    // Fatal, because the loops take their range from `a` and read the same positions from `b`.
    ASSERT_EQ(a.size(), b.size());
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            // Keeps the largest difference in the red channel, on the 0 to 255 scale.
            worst = std::max(worst, std::abs(qRed(a.pixel(x, y)) - qRed(b.pixel(x, y))));
        }
    }
    // One step is allowed, because the kernel lost a little precision on its way through the text
    // file and a sample close to a step can then fall to either side.
    EXPECT_LE(worst, 1);
}

// Two taps one pixel apart: the 3 x 3 estimate has two strong samples and
// is refused; the input is written back unchanged.
class CliToolMethods : public CliTool, public ::testing::WithParamInterface<const char*> {};

// Runs once for each method, since a refused kernel must end the same way with both: exit 3, the
// input written to the output path and the refusal noted in the report.
TEST_P(CliToolMethods, RejectedKernelExitsThreeWithTheInputWritten) {
    const Image twoTaps = makeKernel(3, {{{0, 1}, 1.0f}, {{1, 1}, 1.0f}});
    const QImage blurred = toQImage(convolve(drawScene(96, 96, 1, 4), twoTaps));
    ASSERT_TRUE(blurred.save(path(QStringLiteral("double.png"))));
    // The std::string around the first literal is needed: GetParam() returns a const char*, and
    // two plain pointers cannot be joined with +.
    const Result r = run(std::string("-q --method ") + GetParam() + " --blur 3 --report " + p("r.json") + " -o " +
                         p("out.png") + " " + p("double.png"));
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("the estimated kernel was rejected as implausible; " + p("out.png") +
                         " is the unchanged input"),
              std::string::npos)
        << r.err;
    const QImage out(path(QStringLiteral("out.png")));
    // Both sides are brought to Grayscale8 first, because comparing two QImages also compares
    // their formats and the files may decode to different grey ones.
    EXPECT_EQ(out.convertToFormat(QImage::Format_Grayscale8),
              QImage(path(QStringLiteral("double.png"))).convertToFormat(QImage::Format_Grayscale8));
    const QJsonObject run0 =
        QJsonDocument::fromJson(QByteArray::fromStdString(readAll(path(QStringLiteral("r.json")))))
            .object()[QStringLiteral("runs")]
            .toArray()[0]
            .toObject();
    EXPECT_EQ(run0[QStringLiteral("status")].toString(), QStringLiteral("kernel rejected"));
    // The fallback is true, so a report without the field fails here; with the usual fallback of
    // false it would pass unnoticed.
    EXPECT_FALSE(run0[QStringLiteral("kernel")].toObject()[QStringLiteral("accepted")].toBool(true));
}

INSTANTIATE_TEST_SUITE_P(Methods, CliToolMethods, ::testing::Values("standard", "robust"));

// Tall thin bright bars (2 to 9 px wide, 60 to 199 px high) on a dark
// ground, blurred by a 21-sample diagonal stroke in a 25 x 25 box with only
// the part that saw no border kept, and Gaussian noise of 0.03 added.
Image noisyBlurredBars(int side, unsigned seed) {
    // The margin gives the stroke real scene content beyond the kept square instead of an invented
    // border. The stroke reaches 10 px to each side, so a margin of 25 more than covers it.
    constexpr int kMargin = 25;
    const int outer = side + 2 * kMargin;
    const Image sharp = test_support::tallBars(outer, outer, seed);
    Image blurred(side, side, 1);
    std::mt19937 generator(seed + 100);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            double sum = 0.0;
            // The step i moves x and y together from +10 to -10, which makes the stroke diagonal.
            // For a side of 240 the coordinates run from 15 to 274, inside the 290 of the sharp
            // picture.
            for (int i = 0; i < 21; ++i) sum += sharp.at(x + kMargin + 10 - i, y + kMargin + 10 - i);
            // Dividing by the 21 samples keeps the overall brightness as it was.
            blurred.at(x, y) = float(sum / 21.0);
        }
    // Added after the blur, so the noise itself stays sharp. Values may leave 0..1 here; the
    // 16-bit toQImage clamps them when the picture is made.
    for (int64_t i = 0; i < blurred.sampleCount(); ++i) blurred.data[i] += 0.03f * gauss(generator);
    return blurred;
}

// A Robust result far off its input on a picture whose edges nearly all run
// one way, with noise large against the blur, is refused though its kernel
// passed every check: the tool ends as for a refused kernel, exit 3 and the
// unchanged input written. Kept as 16-bit grey so the run sees the picture
// as drawn. With that refusal switched off the tool exits 0 and writes a
// changed picture.
TEST_F(CliTool, RobustResultFarOffAOneWayPictureExitsThree) {
    QImage input;
    toQImage(noisyBlurredBars(240, 2), input, 16);
    ASSERT_EQ(input.format(), QImage::Format_Grayscale16);
    ASSERT_TRUE(input.save(path(QStringLiteral("bars.png"))));
    const Result r = run("-q --method robust --blur 25 --processor cpu --report " + p("r.json") + " -o " +
                         p("out.png") + " " + p("bars.png"));
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find(p("out.png") + " is the unchanged input"), std::string::npos) << r.err;
    const QImage out(path(QStringLiteral("out.png")));
    ASSERT_EQ(out.size(), input.size());
    // Exact equality at 16 bits: the input must come back sample for sample, with no detour
    // through 8 bits.
    EXPECT_EQ(out.convertToFormat(QImage::Format_Grayscale16), input);
    const QJsonObject run0 =
        QJsonDocument::fromJson(QByteArray::fromStdString(readAll(path(QStringLiteral("r.json")))))
            .object()[QStringLiteral("runs")]
            .toArray()[0]
            .toObject();
    EXPECT_EQ(run0[QStringLiteral("status")].toString(), QStringLiteral("kernel rejected"));
}

// The method is chosen on the command line and named in the report; the
// two methods restore the same picture differently.
TEST_F(CliTool, MethodRobustRunsAndIsReported) {
    const std::string input = writeScene("in.png", 64, 72);
    // No --method here, so this run uses the default, which the report test below shows to be the
    // standard method.
    const Result standard = run("-q --blur 7 --processor cpu -o " + p("standard.png") + " " + input);
    ASSERT_EQ(standard.code, 0) << standard.err;
    const Result robust = run("-q --method robust --blur 7 --processor cpu --report " + p("r.json") + " -o " +
                              p("robust.png") + " " + input);
    ASSERT_EQ(robust.code, 0) << robust.err;
    const QJsonObject report =
        QJsonDocument::fromJson(QByteArray::fromStdString(readAll(path(QStringLiteral("r.json"))))).object();
    EXPECT_EQ(report[QStringLiteral("parameters")].toObject()[QStringLiteral("method")].toString(),
              QStringLiteral("robust"));
    EXPECT_EQ(report[QStringLiteral("runs")].toArray()[0].toObject()[QStringLiteral("status")].toString(),
              QStringLiteral("ok"));
    const QImage a(path(QStringLiteral("standard.png")));
    const QImage b(path(QStringLiteral("robust.png")));
    ASSERT_EQ(a.size(), b.size());
    // Had the option been read but ignored, both files would hold the same pixels; the report
    // alone would not show that.
    EXPECT_NE(a, b);
    const Result bad = run("-q --method fastest " + input);
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("method 'fastest' is not standard or robust"), std::string::npos) << bad.err;
}

TEST_F(CliTool, ReportDescribesTheRun) {
    const std::string input = writeScene("in.png", 40, 48);
    // The sides 9 and 5 differ, so a swap of height and width shows: the argument is height x
    // width, and the report must give blurHeight 9 and blurWidth 5.
    const Result r = run("-q --blur 9x5 --quality medium --denoise --processor cpu --report " + p("r.json") +
                         " -o " + p("out.png") + " " + input);
    ASSERT_EQ(r.code, 0) << r.err;
    QJsonParseError parseError;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(readAll(path(QStringLiteral("r.json")))), &parseError);
    // Fatal, because after a parse error the document is empty and each check below would fail
    // without saying why.
    ASSERT_EQ(parseError.error, QJsonParseError::NoError) << parseError.errorString().toStdString();
    const QJsonObject report = document.object();
    const QJsonObject params = report[QStringLiteral("parameters")].toObject();
    EXPECT_EQ(params[QStringLiteral("blurHeight")].toInt(), 9);
    EXPECT_EQ(params[QStringLiteral("blurWidth")].toInt(), 5);
    // The report holds the quality as a number; medium is 2.
    EXPECT_EQ(params[QStringLiteral("quality")].toInt(), 2);
    EXPECT_TRUE(params[QStringLiteral("denoise")].toBool());
    // Not asked for on the command line: ringing reduction is on unless --no-dering is given.
    EXPECT_TRUE(params[QStringLiteral("dering")].toBool());
    EXPECT_EQ(params[QStringLiteral("processor")].toString(), QStringLiteral("cpu"));
    EXPECT_EQ(params[QStringLiteral("method")].toString(), QStringLiteral("standard"));
    const QJsonObject run0 = report[QStringLiteral("runs")].toArray()[0].toObject();
    EXPECT_EQ(run0[QStringLiteral("width")].toInt(), 48);
    EXPECT_EQ(run0[QStringLiteral("height")].toInt(), 40);
    EXPECT_EQ(run0[QStringLiteral("channels")].toInt(), 3);
    EXPECT_EQ(run0[QStringLiteral("status")].toString(), QStringLiteral("ok"));
    EXPECT_EQ(run0[QStringLiteral("processorUsed")].toString(), QStringLiteral("cpu"));
    const QJsonObject kernel = run0[QStringLiteral("kernel")].toObject();
    EXPECT_TRUE(kernel[QStringLiteral("accepted")].toBool());
    EXPECT_EQ(kernel[QStringLiteral("source")].toString(), QStringLiteral("estimated"));
    EXPECT_EQ(kernel[QStringLiteral("height")].toInt(), 9);
    const QJsonObject seconds = run0[QStringLiteral("seconds")].toObject();
    for (const char* stage : {"estimation", "deconvolution", "ringingReduction", "total"}) {
        // The fallback of -1 makes a missing stage fail. Ringing reduction must take time too,
        // which holds only because this run leaves it switched on.
        EXPECT_GT(seconds[QLatin1String(stage)].toDouble(-1.0), 0.0) << stage;
    }
    // A missing value would read as 0 by default and look like success, hence the fallback of -1.
    EXPECT_EQ(report[QStringLiteral("exitStatus")].toInt(-1), 0);
}

// The region reaches the run and the report; one too small for the blur is
// refused before any work.
TEST_F(CliTool, RegionEstimatesFromPartOfThePicture) {
    const std::string input = writeScene("in.png", 120, 160);
    // The region is written width x height + x + y: 80 wide and 60 high from (40, 30), so it ends
    // at (120, 90), well inside the 160 x 120 picture. Four different numbers show up any swap.
    const Result r = run("-q --blur 9 --processor cpu --region 80x60+40+30 --report " + p("r.json") + " -o " +
                         p("out.png") + " " + input);
    ASSERT_EQ(r.code, 0) << r.err;
    const QJsonObject params = QJsonDocument::fromJson(QByteArray::fromStdString(readAll(path(QStringLiteral("r.json")))))
                                   .object()[QStringLiteral("parameters")]
                                   .toObject();
    const QJsonObject region = params[QStringLiteral("region")].toObject();
    EXPECT_EQ(region[QStringLiteral("x")].toInt(), 40);
    EXPECT_EQ(region[QStringLiteral("y")].toInt(), 30);
    EXPECT_EQ(region[QStringLiteral("width")].toInt(), 80);
    EXPECT_EQ(region[QStringLiteral("height")].toInt(), 60);
    // The region limits only where the kernel is estimated; the picture written still has its full
    // size.
    EXPECT_EQ(QImage(path(QStringLiteral("out.png"))).size(), QSize(160, 120));

    // A region of 20 x 20 cannot hold a blur of 51 x 51, although the whole picture could.
    const Result small = run("-q --blur 51 --region 20x20+0+0 -o " + p("small.png") + " " + input);
    EXPECT_EQ(small.code, 1);
    EXPECT_NE(small.err.find("in.png"), std::string::npos) << small.err;
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("small.png"))));
    // Starting at (100, 80), the region would end at (180, 140), past the right and lower edges of
    // the 160 x 120 picture. It is refused, not cut to fit.
    const Result outside = run("-q --blur 9 --region 80x60+100+80 -o " + p("outside.png") + " " + input);
    EXPECT_EQ(outside.code, 1) << outside.err;
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("outside.png"))));
}

// SIGINT or SIGTERM stops a long run soon, exits 130 and leaves no file of
// any kind behind: no output, no temporary file, no report.
TEST_F(CliTool, InterruptStopsTheRunAndWritesNothing) {
    // Large enough, with a wide blur and high quality, to be still at work when the signal comes
    // after two seconds. On a machine fast enough to finish earlier the test would fail.
    const std::string input = writeScene("big.png", 1500, 2000);
    // With a second input the tool must also give up the rest of its list, not just the picture in
    // hand.
    ASSERT_TRUE(QFile::copy(path(QStringLiteral("big.png")), path(QStringLiteral("big2.png"))));
    // A process killed by SIGTERM shows as 128 + 15 = 143 in the shell, so the 130 expected for it
    // below has to be the tool's own exit code.
    for (const char* signalName : {"INT", "TERM"}) {
        // The tool runs in the background so that $! gives its process id; `wait` then passes its
        // exit code on. The whole text is put in single quotes below, so the outer shell leaves $!
        // and $pid to bash and no path may contain a single quote.
        const std::string command = std::string(LUCENTO_CLI_PATH) + " -q --blur 51 --quality high --processor cpu --report " +
                                    p("r.json") + " --output-dir " + p("out") + " " + input + " " + p("big2.png") +
                                    " >/dev/null 2>" + p("err.txt") + " & pid=$!; sleep 2; kill -" + signalName +
                                    " $pid; wait $pid; exit $?";
        // Must come before the command runs, since --output-dir refuses a folder that does not
        // exist.
        ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("out"))));
        const int status = std::system(("bash -c '" + command + "'").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << signalName;
        // Killed by the signal, the shell would say 130 for INT too; the
        // tool's own message shows it stopped by itself.
        EXPECT_EQ(WEXITSTATUS(status), 130) << signalName;
        EXPECT_NE(readAll(path(QStringLiteral("err.txt"))).find("interrupted"), std::string::npos) << signalName;
        // Removed so that the listing of the whole folder below is left with the two inputs alone,
        // and so that the next signal starts with a new file.
        QFile::remove(path(QStringLiteral("err.txt")));
        EXPECT_TRUE(QDir(path(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden).isEmpty()) << signalName;
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("r.json")))) << signalName;
        // Looks at the whole folder with hidden files, which also catches a temporary file under a
        // name the test does not know.
        const QStringList left = QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden);
        EXPECT_EQ(left, (QStringList{QStringLiteral("big.png"), QStringLiteral("big2.png")})) << signalName;
    }
}

// Takes the text of a report and not its path, because one caller reads the run's parameters from
// the same text.
QJsonObject firstRun(const std::string& reportText) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(reportText))
        .object()[QStringLiteral("runs")]
        .toArray()[0]
        .toObject();
}

// The size found is in the report and the summary line; a given size is
// reported as given.
TEST_F(CliTool, BlurAutoReportsTheSizeItFound) {
    const std::string input = writeScene("in.png", 96, 120);
    const Result r = run("--blur auto --processor cpu --report " + p("r.json") + " -o " + p("out.png") + " " + input);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string reportText = readAll(path(QStringLiteral("r.json")));
    const QJsonObject params = QJsonDocument::fromJson(QByteArray::fromStdString(reportText))
                                   .object()[QStringLiteral("parameters")]
                                   .toObject();
    EXPECT_TRUE(params[QStringLiteral("autoBlur")].toBool());
    // isNull is false for a key that is absent, so the report must contain blurHeight with an
    // explicit null when the size was left to the tool.
    EXPECT_TRUE(params[QStringLiteral("blurHeight")].isNull());
    const QJsonObject run0 = firstRun(reportText);
    EXPECT_EQ(run0[QStringLiteral("blurSizeChosen")].toString(), QStringLiteral("auto"));
    const QJsonArray size = run0[QStringLiteral("blurSize")].toArray();
    // Fatal, as the two elements are read next.
    ASSERT_EQ(size.size(), 2);
    const int h = size[0].toInt(), w = size[1].toInt();
    // The search starts at 7 and stays within the picture (how close it comes
    // to the blur is the core tests' matter: upright rectangles alone leave
    // it loose).
    EXPECT_GE(h, 7);
    EXPECT_GE(w, 7);
    // The scene is 96 high and 120 wide; 95 is the largest odd number below its shorter side, and
    // it bounds both sides of the blur.
    EXPECT_LE(h, 95);
    EXPECT_LE(w, 95);
    // Kernel sides are odd, so that there is a middle sample.
    EXPECT_EQ(h % 2, 1);
    EXPECT_EQ(w % 2, 1);
    const QJsonObject kernel = run0[QStringLiteral("kernel")].toObject();
    // The kernel must have the very size the report names as found, not a trimmed or enlarged one.
    EXPECT_EQ(kernel[QStringLiteral("height")].toInt(), h);
    EXPECT_EQ(kernel[QStringLiteral("width")].toInt(), w);
    const QJsonObject d = run0[QStringLiteral("kernelDiagnostics")].toObject();
    for (const char* share : {"borderShare", "scatterShare", "peakShare", "supportShare", "medianLevel"}) {
        // A share that is absent reads as -1 and fails the lower bound.
        const double value = d[QLatin1String(share)].toDouble(-1.0);
        EXPECT_GE(value, 0.0) << share;
        EXPECT_LE(value, 1.0) << share;
    }
    // The wider check runs only for kernels that lean a little on their band.
    const QJsonValue wide = d[QStringLiteral("wideBorderShare")];
    // Null says the check did not run; a number must be a share between 0 and 1.
    EXPECT_TRUE(wide.isNull() || (wide.isDouble() && wide.toDouble() >= 0.0 && wide.toDouble() <= 1.0));
    // The twice-wide check only after a wider kernel that fits its box.
    for (const char* name : {"wideExtentRatio", "wideSpreadRatio"}) {
        const QJsonValue ratio = d[QLatin1String(name)];
        // A ratio may be a number only if the wider check ran and its border share stayed within
        // the limit. With `wide` null, both ratios must be null as well.
        EXPECT_TRUE(ratio.isNull() || (ratio.isDouble() && ratio.toDouble() > 0.0 && wide.isDouble() &&
                                       wide.toDouble() <= kernel_diagnostics::kWideBorderShare))
            << name;
    }
    // isBool also fails for a missing key, so the three flags must be present whatever their
    // value.
    for (const char* flag : {"mayBeTooSmall", "scattered", "nearDot"})
        EXPECT_TRUE(d[QLatin1String(flag)].isBool()) << flag;
    EXPECT_TRUE(run0[QStringLiteral("warnings")].isArray());
    // Built from the size in the report, so the summary line and the report cannot name different
    // sizes without failing here. The height comes first, as in the report.
    const std::string summary = input + " -> " + p("out.png") + " (blur " + std::to_string(h) + " x " +
                                std::to_string(w) + " found, ";
    EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;

    const Result given = run("-q --blur 9x5 --report " + p("g.json") + " -o " + p("g.png") + " " + input);
    ASSERT_EQ(given.code, 0) << given.err;
    const QJsonObject run1 = firstRun(readAll(path(QStringLiteral("g.json"))));
    EXPECT_EQ(run1[QStringLiteral("blurSizeChosen")].toString(), QStringLiteral("given"));
    EXPECT_EQ(run1[QStringLiteral("blurSize")].toArray()[0].toInt(), 9);
    EXPECT_EQ(run1[QStringLiteral("blurSize")].toArray()[1].toInt(), 5);
}

// A 9 x 9 size on a 25 x 13 smear cuts the kernel off: the warning goes to
// standard error as one line, even with --quiet, and the run still succeeds.
TEST_F(CliTool, WarningsGoToStandardErrorEvenWhenQuiet) {
    const Image blurred = convolve(drawScene(120, 120, 1, 9), motionKernel(27, 25));
    ASSERT_TRUE(toQImage(blurred).save(path(QStringLiteral("long.png"))));
    const Result r = run("-q --blur 9 --report " + p("r.json") + " -o " + p("out.png") + " " + p("long.png"));
    EXPECT_EQ(r.code, 0) << r.err;
    // The quiet run still keeps standard output empty; the warning may appear only on standard
    // error.
    EXPECT_TRUE(r.out.empty()) << r.out;
    const std::string line = "lucento-cli: " + p("long.png") +
                             ": warning: The blur may be larger than the blur size; try a larger size or Auto.\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    const QJsonObject run0 = firstRun(readAll(path(QStringLiteral("r.json"))));
    EXPECT_TRUE(run0[QStringLiteral("kernelDiagnostics")].toObject()[QStringLiteral("mayBeTooSmall")].toBool());
    const QJsonArray warnings = run0[QStringLiteral("warnings")].toArray();
    ASSERT_GE(warnings.size(), 1);
    // The report carries the same sentence as the printed line, without the program and file name
    // in front.
    EXPECT_EQ(warnings[0].toString(),
              QStringLiteral("The blur may be larger than the blur size; try a larger size or Auto."));
}

// With FFT tuning on, a picture of a new size has its estimation's sizes
// measured after the run, which the tool says (unless quiet), and the plans
// end up in the cache; the picture is written first.
TEST_F(CliTool, FftTuningMeasuresAfterTheRunAndKeepsThePlans) {
    // Inside the test's own folder, so the run neither finds plans kept earlier by the user nor
    // adds to them.
    const QString cache = path(QStringLiteral("cache"));
    const char* savedTuning = std::getenv("LUCENTO_FFT_TUNING");
    // Copied before setenv, which may change or free the text getenv points to. Afterwards the
    // pointer serves only to tell whether the variable was set.
    const std::string restoreTuning = savedTuning ? savedTuning : "";
    ::setenv("LUCENTO_FFT_TUNING", "1", 1);
    ::setenv("XDG_CACHE_HOME", cache.toStdString().c_str(), 1);
    const std::string scene = writeScene("in.png", 96, 128);
    const Result told = run("--blur 9 -o " + p("out.png") + " " + scene);
    // Another size than the first, 100 x 80 against 128 x 96. With the same size the plans would
    // already be there, and silence would say nothing about -q.
    const std::string small = writeScene("small.png", 80, 100);
    const Result quiet = run("-q --blur 9 -o " + p("small_out.png") + " " + small);
    // The tuning variable is put back before the results are checked, because a fatal check would
    // leave the function early and pass the setting on to later tests. A variable that was not set
    // is removed, not set to empty.
    if (savedTuning)
        ::setenv("LUCENTO_FFT_TUNING", restoreTuning.c_str(), 1);
    else
        ::unsetenv("LUCENTO_FFT_TUNING");
    ::unsetenv("XDG_CACHE_HOME");

    EXPECT_EQ(told.code, 0) << told.err;
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("out.png"))));
    EXPECT_NE(told.err.find("lucento-cli: measuring FFT plans for pictures of this size; later runs will be faster\n"),
              std::string::npos)
        << told.err;
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("measuring"), std::string::npos) << quiet.err;
    const QStringList wisdom =
        QDir(cache + QStringLiteral("/lucento")).entryList({QStringLiteral("fftw-wisdom-*.txt")}, QDir::Files);
    // Two runs with two picture sizes, but one file: the second run adds to the plans of the
    // first. Fatal, since wisdom[0] is read next.
    ASSERT_EQ(wisdom.size(), 1);
    EXPECT_GT(QFileInfo(cache + QStringLiteral("/lucento/") + wisdom[0]).size(), 0);
}

// Out of memory inside the run: exit 2, nothing written.
TEST_F(CliTool, RunOutOfMemoryExitsTwo) {
    // Calls runCli in the test process instead of using run(): the failing allocation is armed in
    // this process, and a separate one would not be affected.
    const std::string input = writeScene("in.png", 64, 64);
    const std::string output = p("out.png");
    std::vector<std::string> args = {"lucento-cli", "-q", "--blur", "7", "-o", output, input};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so that vector must outlive the call and must
    // not change once they are taken.
    for (std::string& arg : args) argv.push_back(arg.data());
    // A padded plane of the deconvolution (256 x 256) is the first allocation this large.
    failNextAllocationAbove(60000);
    ::testing::internal::CaptureStderr();
    const int code = runCli(int(argv.size()), argv.data());
    // Ends the capture, so it has to come before the checks; their own messages would otherwise be
    // swallowed.
    const std::string err = ::testing::internal::GetCapturedStderr();
    failNextAllocationAbove(0);
    EXPECT_EQ(code, 2);
    // The message names the input, so in a list of pictures the user can tell which one ran out of
    // memory.
    EXPECT_NE(err.find(input + ": the run failed: out of memory"), std::string::npos) << err;
    EXPECT_FALSE(QFile::exists(QString::fromStdString(output)));
}

// The bundled sample, as the run script uses it: the blur found is close to
// the one the sample was made with.
TEST_F(CliTool, BundledSampleEndToEnd) {
    const std::string sample = std::string(LUCENTO_SOURCE_DIR) + "/resources/sample/sample.png";
    const Result r = run("-q --force --blur small -o " + p("sample_deblur.png") + " --kernel-out " +
                         p("k.txt") + " " + sample);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(QImage(path(QStringLiteral("sample_deblur.png"))).size(), QSize(640, 480));

    // The kernel found and the one the sample was blurred with are compared by shape alone, as
    // neither scale nor a small shift counts.
    Image found;
    Image truth;
    std::string error;
    ASSERT_TRUE(readKernelText(p("k.txt"), found, error)) << error;
    ASSERT_TRUE(readKernelText(std::string(LUCENTO_SOURCE_DIR) + "/resources/sample/sample_kernel.txt", truth,
                               error))
        << error;
    // Best normalised cross-correlation of the 15 x 15 truth inside the 19 x 19 estimate.
    double best = -1.0;
    // Tries shifts of up to 4 px each way, because a blind estimate fixes the kernel only up to a
    // shift: moving the kernel one way and the picture the other gives the same blurred photo.
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            double ab = 0.0, aa = 0.0, bb = 0.0;
            for (int y = 0; y < found.height; ++y) {
                for (int x = 0; x < found.width; ++x) {
                    // The 2 is half of 19 - 15 and centres the smaller kernel: without a shift,
                    // columns 2 to 16 of the estimate meet columns 0 to 14 of the truth.
                    const int tx = x - 2 + dx;
                    const int ty = y - 2 + dy;
                    // Outside the truth its value is 0, so weight the estimate has there adds to
                    // `aa` but not to `ab` and lowers the score.
                    const double t = tx >= 0 && ty >= 0 && tx < truth.width && ty < truth.height
                                         ? truth.at(tx, ty)
                                         : 0.0;
                    ab += found.at(x, y) * t;
                    aa += double(found.at(x, y)) * found.at(x, y);
                    // Summed anew for each shift, since at larger shifts part of the truth falls
                    // outside the estimate and must not count.
                    bb += t * t;
                }
            }
            // Dividing by both lengths takes out the scale of the kernels; identical shapes give
            // 1.
            best = std::max(best, ab / std::sqrt(aa * bb));
        }
    }
    EXPECT_GT(best, 0.6) << "similarity of the found kernel to the sample's";
}

}  // namespace
