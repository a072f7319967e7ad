/*
 * Checks how the command line text of the tool is turned into options, without starting the tool
 * or opening a picture. The single-value parsers are fed tables of texts, and each gives back a
 * verdict, a value and an error text through reference arguments. The later tests pass whole
 * argument lists to parseArguments and look at its verdict, the filled CliOptions or the message.
 * Expected values sit in the tables as plain data, so a new spelling or refusal is usually one
 * more row. Each test builds its own options, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace {

// In a refused row height and width are fillers: they are compared when ok is true and ignored
// otherwise.
struct BlurCase {
    const char* text;
    bool ok;
    int height;
    int width;
};

class BlurSizes : public ::testing::TestWithParam<BlurCase> {};

TEST_P(BlurSizes, ParseOrRefuse) {
    const BlurCase& c = GetParam();
    BlurSize size;
    std::string error;
    // A wrong verdict ends the case here, because the checks below depend on which branch is the
    // right one.
    ASSERT_EQ(parseBlurSize(c.text, size, error), c.ok) << c.text << ": " << error;
    if (c.ok) {
        EXPECT_EQ(size.height, c.height) << c.text;
        EXPECT_EQ(size.width, c.width) << c.text;
    } else {
        EXPECT_NE(error.find(c.text), std::string::npos) << "message names the value: " << error;
    }
}

// An even side is raised to the next odd number: 20 gives 21, 120 gives 121, and 30X16 gives 31 x
// 17. The range 3 to 121 is judged on the number as typed, so 2 is refused although rounding would
// bring it to 3. In a pair the height comes first, the two sides are judged separately (9x200
// fails on its width), and words and the x are accepted in either case.
INSTANTIATE_TEST_SUITE_P(Options, BlurSizes,
                         ::testing::Values(BlurCase{"small", true, 19, 19},
                                           BlurCase{"Medium", true, 33, 33},
                                           BlurCase{"large", true, 51, 51},
                                           BlurCase{"3", true, 3, 3},
                                           BlurCase{"121", true, 121, 121},
                                           BlurCase{"20", true, 21, 21},
                                           BlurCase{"120", true, 121, 121},
                                           BlurCase{"31x15", true, 31, 15},
                                           BlurCase{"30X16", true, 31, 17},
                                           BlurCase{"2", false, 0, 0},
                                           BlurCase{"122", false, 0, 0},
                                           BlurCase{"0x9", false, 0, 0},
                                           BlurCase{"9x200", false, 0, 0},
                                           BlurCase{"huge", false, 0, 0},
                                           BlurCase{"-5", false, 0, 0},
                                           BlurCase{"9x", false, 0, 0},
                                           BlurCase{"x9", false, 0, 0},
                                           BlurCase{"9x9x9", false, 0, 0},
                                           BlurCase{"7.5", false, 0, 0},
                                           BlurCase{"", false, 0, 0}));

// Levels can be given as a word or as a number from 1 to 3, and the mixed-case rows pin down that
// case does not matter for any of the three parsers.
TEST(Options, QualityAndProcessorNames) {
    const struct {
        const char* text;
        int quality;
    } qualities[] = {{"low", 1}, {"1", 1}, {"MEDIUM", 2}, {"2", 2}, {"high", 3}, {"3", 3}};
    for (const auto& q : qualities) {
        // Zero is not a valid level, so a parser that reports success without writing the value
        // fails the comparison below.
        int quality = 0;
        std::string error;
        EXPECT_TRUE(parseQuality(q.text, quality, error)) << q.text;
        EXPECT_EQ(quality, q.quality) << q.text;
    }
    for (const char* bad : {"0", "4", "best", ""}) {
        int quality = 0;
        std::string error;
        EXPECT_FALSE(parseQuality(bad, quality, error)) << bad;
    }
    const struct {
        const char* text;
        Processor processor;
    } processors[] = {{"cpu", Processor::Cpu}, {"GPU", Processor::Gpu}, {"auto", Processor::Auto}};
    for (const auto& p : processors) {
        Processor processor = Processor::Auto;
        std::string error;
        EXPECT_TRUE(parseProcessor(p.text, processor, error)) << p.text;
        EXPECT_EQ(processor, p.processor) << p.text;
    }
    Processor processor = Processor::Auto;
    // This error string is shared with the method checks below, so the last check has to look for
    // the text about 'fast' and not merely for a message that is not empty.
    std::string error;
    EXPECT_FALSE(parseProcessor("tpu", processor, error));
    EXPECT_NE(error.find("tpu"), std::string::npos);
    const struct {
        const char* text;
        Method method;
    } methods[] = {{"standard", Method::Standard}, {"ROBUST", Method::Robust}, {"Robust", Method::Robust}};
    for (const auto& m : methods) {
        // Starts from the opposite of the expected method; otherwise a parser that returned true
        // but left the variable alone would still pass.
        Method method = m.method == Method::Robust ? Method::Standard : Method::Robust;
        EXPECT_TRUE(parseMethod(m.text, method, error)) << m.text;
        EXPECT_EQ(method, m.method) << m.text;
    }
    Method method = Method::Standard;
    EXPECT_FALSE(parseMethod("fast", method, error));
    EXPECT_NE(error.find("'fast' is not standard or robust"), std::string::npos) << error;
}

// Pins the values a user gets by naming just a picture; changing a default in CliOptions has to be
// matched here. The 19 x 19 blur is the same size that the word small stands for.
TEST(Options, DefaultsMatchTheWindowsFirstStart) {
    CliOptions options;
    std::string error;
    // The list holds the arguments without the program name. A verdict other than Run would make
    // the field checks below meaningless, hence the fatal assertion.
    ASSERT_EQ(parseArguments({"in.png"}, options, error), ParseResult::Run) << error;
    EXPECT_EQ(options.inputs, std::vector<std::string>{"in.png"});
    EXPECT_EQ(options.params.blurHeight, 19);
    EXPECT_EQ(options.params.blurWidth, 19);
    EXPECT_EQ(options.params.quality, 1);
    EXPECT_TRUE(options.params.dering);
    EXPECT_FALSE(options.params.denoise);
    EXPECT_EQ(options.params.processor, Processor::Auto);
    EXPECT_EQ(options.params.method, Method::Standard);
    EXPECT_FALSE(options.quiet);
    EXPECT_FALSE(options.force);
    EXPECT_TRUE(options.fftTuning);
    EXPECT_EQ(options.jpegQuality, 95);
    EXPECT_TRUE(options.output.empty());
}

TEST(Options, BlurAutoAsksTheRunToFindTheSize) {
    for (const char* text : {"auto", "AUTO"}) {
        CliOptions options;
        std::string error;
        ASSERT_EQ(parseArguments({"--blur", text, "in.png"}, options, error), ParseResult::Run) << error;
        EXPECT_TRUE(options.params.autoBlur) << text;
    }
    // The counterpart: a named size must leave autoBlur off, checked on fresh options so that
    // nothing carries over from the loop.
    CliOptions options;
    std::string error;
    ASSERT_EQ(parseArguments({"--blur", "medium", "in.png"}, options, error), ParseResult::Run) << error;
    EXPECT_FALSE(options.params.autoBlur);
}

// The values given here differ from the defaults checked above (33 x 21 against 19 x 19, JPEG
// quality 80 against 95, dering off against on), so an option that is parsed but not stored shows
// up.
TEST(Options, EveryOptionLandsInItsField) {
    CliOptions options;
    std::string error;
    // Mixes the two spellings, a value as the next argument and a value after an equals sign. The
    // bare -- ends the options, which is what lets a name starting with a dash through as an
    // input.
    const std::vector<std::string> args = {
        "-o", "out.png", "--blur=33x21", "--quality", "high", "--no-dering", "--denoise",
        "--processor", "cpu", "--kernel-out", "k.txt", "--kernel-in=given.png", "--report",
        "r.json", "-q", "-f", "--no-fft-tuning", "--jpeg-quality", "80", "--method=Robust", "--",
        "-odd-name.png"};
    ASSERT_EQ(parseArguments(args, options, error), ParseResult::Run) << error;
    EXPECT_EQ(options.output, "out.png");
    EXPECT_EQ(options.params.blurHeight, 33);
    EXPECT_EQ(options.params.blurWidth, 21);
    EXPECT_EQ(options.params.quality, 3);
    EXPECT_FALSE(options.params.dering);
    EXPECT_TRUE(options.params.denoise);
    EXPECT_EQ(options.params.processor, Processor::Cpu);
    EXPECT_EQ(options.params.method, Method::Robust);
    EXPECT_EQ(options.kernelOut, "k.txt");
    EXPECT_EQ(options.kernelIn, "given.png");
    EXPECT_EQ(options.report, "r.json");
    EXPECT_TRUE(options.quiet);
    EXPECT_TRUE(options.force);
    EXPECT_FALSE(options.fftTuning);
    EXPECT_EQ(options.jpegQuality, 80);
    EXPECT_EQ(options.inputs, std::vector<std::string>{"-odd-name.png"});
}

TEST(Options, JpegQualityFromOneToHundred) {
    // Numbers are read as plain decimal digits: 095 is 95, while 1e2 is refused although it would
    // equal 100.
    const struct {
        const char* text;
        int quality;  // 0: refused
    } cases[] = {{"1", 1}, {"100", 100}, {"57", 57}, {"095", 95}, {"0", 0},   {"101", 0},
                 {"-5", 0}, {"9.5", 0},   {"high", 0}, {"", 0},    {"1e2", 0}, {"1000000", 0}};
    for (const auto& c : cases) {
        // Starts at -1, which no row expects as a result, so the refused branch can prove that a
        // failed parse leaves the caller's value untouched.
        int quality = -1;
        std::string error;
        EXPECT_EQ(parseJpegQuality(c.text, quality, error), c.quality > 0) << c.text;
        if (c.quality > 0) {
            EXPECT_EQ(quality, c.quality) << c.text;
        } else {
            EXPECT_EQ(quality, -1) << c.text;
            EXPECT_NE(error.find("1 to 100"), std::string::npos) << c.text << ": " << error;
        }
    }
}

// The text puts the size before the position, while the rows list the position first:
// 200x100+10+20 means x 10, y 20, width 200, height 100. Width comes first here, unlike blur
// sizes, where 31x15 is 31 high and 15 wide.
TEST(Options, RegionWidthHeightLeftTop) {
    const struct {
        const char* text;
        bool ok;
        int x, y, width, height;
    } cases[] = {{"200x100+10+20", true, 10, 20, 200, 100}, {"64X48+0+0", true, 0, 0, 64, 48},
                 {"0x100+1+1", false, 0, 0, 0, 0},          {"200x100+10", false, 0, 0, 0, 0},
                 {"200x100-10+20", false, 0, 0, 0, 0},      {"200+100x10+20", false, 0, 0, 0, 0},
                 {"ax100+1+1", false, 0, 0, 0, 0},          {"", false, 0, 0, 0, 0}};
    for (const auto& c : cases) {
        Region region;
        std::string error;
        EXPECT_EQ(parseRegion(c.text, region, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(region.x, c.x) << c.text;
            EXPECT_EQ(region.y, c.y) << c.text;
            EXPECT_EQ(region.width, c.width) << c.text;
            EXPECT_EQ(region.height, c.height) << c.text;
        } else {
            // A refused text must leave the region empty, so no half-read rectangle reaches the
            // caller.
            EXPECT_TRUE(region.empty()) << c.text;
            EXPECT_NE(error.find("WxH+X+Y"), std::string::npos) << c.text << ": " << error;
        }
    }
}

// The bad blur value stands before the flag, so a parser that gave up at the first error would
// return Error here. Help has to win whatever precedes it.
TEST(Options, HelpAndVersionWin) {
    for (const char* flag : {"-h", "--help"}) {
        CliOptions options;
        std::string error;
        EXPECT_EQ(parseArguments({"--blur", "nonsense", flag}, options, error), ParseResult::Help);
    }
    CliOptions options;
    std::string error;
    EXPECT_EQ(parseArguments({"--version"}, options, error), ParseResult::Version);
}

// The message is matched as a substring, which leaves the rest of the wording free to change.
struct UsageCase {
    std::vector<std::string> args;
    const char* message;  // part of the error
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, RefusedWithAReason) {
    CliOptions options;
    std::string error;
    EXPECT_EQ(parseArguments(GetParam().args, options, error), ParseResult::Error);
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// An empty value after the equals sign counts as missing, just like an option at the end of the
// line. The last three rows are conflicts between arguments that are fine one by one: a single
// output file for two pictures, two places for the output, and one kernel file for two pictures.
INSTANTIATE_TEST_SUITE_P(
    Options, UsageErrors,
    ::testing::Values(UsageCase{{}, "no input picture"},
                      UsageCase{{"--frobnicate", "a.png"}, "unknown option '--frobnicate'"},
                      UsageCase{{"a.png", "--blur"}, "'--blur' needs a value"},
                      UsageCase{{"a.png", "--report="}, "'--report' needs a value"},
                      UsageCase{{"--blur", "200", "a.png"}, "out of range"},
                      UsageCase{{"--blur", "big", "a.png"}, "not auto, small, medium, large"},
                      UsageCase{{"--quality", "ultra", "a.png"}, "quality 'ultra'"},
                      UsageCase{{"--processor", "npu", "a.png"}, "processor 'npu'"},
                      UsageCase{{"--method", "blind", "a.png"}, "method 'blind'"},
                      UsageCase{{"a.png", "--method"}, "'--method' needs a value"},
                      UsageCase{{"--jpeg-quality", "0", "a.png"}, "JPEG quality '0'"},
                      UsageCase{{"--jpeg-quality=101", "a.png"}, "JPEG quality '101'"},
                      UsageCase{{"-o", "x.png", "a.png", "b.png"}, "one input picture"},
                      UsageCase{{"-o", "x.png", "--output-dir", "d", "a.png"}, "not both"},
                      UsageCase{{"--kernel-out", "k.txt", "a.png", "b.png"}, "--kernel-out takes one"}));

}  // namespace
