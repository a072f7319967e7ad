/*
 * Turns a command line into deblurred picture files, messages and an exit status. runCli parses
 * the arguments and checks the given kernel, the inputs and every output path first; a problem
 * found there ends the program before any picture is deblurred. processJob then takes one picture
 * at a time through reading, running, saving and reporting, and fills a RunRecord from which the
 * JSON report is built at the end. The pipeline works on a second thread while the calling thread
 * keeps the progress display ticking. A flag set by the signal handler is polled by both the
 * pipeline's observer and the loop over the jobs.
 */
#include "cli/cli_app.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QSet>
#include <QStringList>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <streambuf>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "cli/progress.h"
#include "deblur/pipeline.h"
#include "picture/kernel_file.h"
#include "picture/metadata.h"
#include "picture/picture.h"

namespace {

constexpr char kProgram[] = "lucento-cli";
// Time between two ticks of the display. It also bounds how late a finished run is noticed, so a
// picture can take up to about 100 ms longer than its pipeline run.
constexpr std::chrono::milliseconds kPollInterval{100};

// One input picture and where its result goes.
struct Job {
    QString input;
    QString output;
    QByteArray format;  // writer format of the output
};

// What happened to one input, for the exit status and the report.
struct RunRecord {
    QString input;
    QString output;
    int width = 0;
    int height = 0;
    // Filled only after the picture has been converted for the run; an input refused before that
    // is reported with 0 channels.
    int channels = 0;
    int kernelWidth = 0;
    int kernelHeight = 0;
    int status = cli_exit::kSuccess;
    QString error;
    DeblurReport report;
    // True once the pipeline has returned a result that was not cancelled. It does not mean
    // success: a run whose picture could not be saved has ran set and a failure status. The report
    // decides by this field, not by status, whether kernel and timings are printed.
    bool ran = false;
};

void complain(const QString& file, const QString& reason) {
    std::cerr << kProgram << ": " << file.toStdString() << ": " << reason.toStdString() << '\n';
}

void complain(const std::string& message) { std::cerr << kProgram << ": " << message << '\n'; }

// The exit status of several runs: a failed run outweighs bad input, which
// outweighs a rejected kernel.
int worseStatus(int a, int b) {
    // Severity is ranked here because the exit codes' own numbers need not follow it. For example
    // kKernelRejected (rank 1) against kBadInput (rank 2) gives kBadInput. A status not listed,
    // such as kInterrupted, ranks like success, so runCli tests the interrupt flag itself.
    const auto rank = [](int status) {
        switch (status) {
            case cli_exit::kRunFailed: return 3;
            case cli_exit::kBadInput: return 2;
            case cli_exit::kKernelRejected: return 1;
            default: return 0;
        }
    };
    return rank(a) >= rank(b) ? a : b;
}

// Gives one key to different spellings of the same file, so that paths can be compared as strings.
// canonicalFilePath resolves links and ".." but is empty for a file that does not exist, which is
// the usual case for an output; the absolute path serves then.
QString fileKey(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

// Returns a bare name without a folder. Only the last suffix is split off: "a.b.jpg" becomes
// "a.b_deblur.jpg". An input without a suffix takes the detected format instead, so "scan" read as
// png becomes "scan_deblur.png".
QString defaultOutputName(const QString& input, const QByteArray& detectedFormat) {
    const QFileInfo info(input);
    const QString suffix = info.suffix().isEmpty() ? QString::fromLatin1(detectedFormat) : info.suffix();
    return info.completeBaseName() + QStringLiteral("_deblur.") + suffix;
}

// Checks that `path` may be written: not an input, not an existing file
// without --force, in an existing folder.
bool checkOutputPath(const QString& path, const QSet<QString>& inputKeys, bool force,
                     QString& reason) {
    const QFileInfo info(path);
    // Tested before anything that depends on force, so --force can never allow an input to be
    // overwritten.
    if (inputKeys.contains(fileKey(path))) {
        reason = QStringLiteral("is an input picture; refusing to overwrite it");
        return false;
    }
    // A folder also counts as existing, so it is caught before the next test; otherwise the user
    // would be told to try --force, and with --force the folder would pass.
    if (info.isDir()) {
        reason = QStringLiteral("is a folder");
        return false;
    }
    if (info.exists() && !force) {
        reason = QStringLiteral("already exists; use --force to overwrite it");
        return false;
    }
    const QFileInfo folder(info.absolutePath());
    if (!folder.isDir()) {
        reason = QStringLiteral("folder %1 does not exist").arg(folder.filePath());
        return false;
    }
    if (!folder.isWritable()) {
        reason = QStringLiteral("folder %1 is not writable").arg(folder.filePath());
        return false;
    }
    return true;
}

// A refusal of checkRun, as a reason after the file name.
bool checkPictureRun(int height, int width, int channels, const DeblurParams& params, QString& reason) {
    // An empty optional means that the run is possible. The reason is written only on refusal, so
    // the caller's text stays as it was otherwise.
    const std::optional<std::string> refusal = checkRun(height, width, channels, params);
    if (!refusal) return true;
    reason = QString::fromStdString(*refusal);
    return false;
}

// Set by SIGINT and SIGTERM; the run polls it between its steps.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Does nothing but store the flag, because little else is allowed in a signal handler. Stopping,
// messages and the exit status are left to the code that polls it.
extern "C" void onInterrupt(int) { interrupted.store(true); }

void catchInterrupts() {
    // The braces clear all flags, so the handler stays installed after the first signal. A second
    // Ctrl-C only sets the flag again and does not kill the process.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// What the run tells the tool: progress to the display, trace lines to
// standard output unless --quiet.
class ToolObserver : public RunObserver {
public:
    // The display is borrowed and may be null, which is the case with --quiet. The observer is
    // made on the worker thread while runWithProgress calls tick on the other, so the display has
    // to cope with calls from both.
    ToolObserver(ProgressDisplay* display, bool trace) : display_(display), trace_(trace) {}
    void progress(int percent) override {
        if (display_) display_->update(percent);
    }
    void trace(const std::string& line) override {
        // std::endl flushes each line, so the trace can be followed live even when standard output
        // is a pipe or a file.
        if (trace_) std::cout << line << std::endl;
    }
    bool cancelRequested() override { return interrupted.load(); }

private:
    ProgressDisplay* display_;
    const bool trace_;
};

// With --quiet nothing reaches standard output while it lives, whatever a
// library writes there.
class QuietStandardOutput {
public:
    // Swaps the buffer of std::cout and keeps the old one; a null saved_ means that nothing was
    // swapped. sink_ must stay declared before saved_: members are built in that order, and the
    // sink has to exist when std::cout is pointed at it.
    explicit QuietStandardOutput(bool quiet) : saved_(quiet ? std::cout.rdbuf(&sink_) : nullptr) {}
    // The body of the destructor runs before sink_ is destroyed, so std::cout is never left with a
    // dead buffer.
    ~QuietStandardOutput() {
        if (saved_) std::cout.rdbuf(saved_);
    }
    // A copy would put the saved buffer back a second time, and too early if it died first.
    QuietStandardOutput(const QuietStandardOutput&) = delete;
    QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

private:
    class Sink : public std::streambuf {
    protected:
        // Returning anything but end-of-file tells the stream that the character was taken.
        // Otherwise std::cout would go into a failed state, which would outlast this object's
        // swallowing of the text. xsputn claims the full count for the same reason.
        int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
        std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    };
    Sink sink_;
    std::streambuf* saved_;
};

// Runs the pipeline on its own thread while this thread keeps a terminal's
// bar ticking.
DeblurResult runWithProgress(const Image& input, const DeblurParams& params, ProgressDisplay* display,
                             bool trace) {
    // done, failure and result are shared with the worker by reference. That holds because the
    // thread is joined before this function returns or rethrows.
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    DeblurResult result;
    std::thread worker([&] {
        try {
            ToolObserver observer(display, trace);
            result = runDeblur(input, params, observer);
        } catch (...) {
            // An exception that leaves a thread's function ends the whole process. It is stored
            // here and thrown again on the calling thread, where processJob turns it into a failed
            // run.
            failure = std::current_exception();
        }
        // Set last, after the result or the failure is in place, and on both ways out of the try
        // block; without it the loop below would wait for ever after a failure.
        done = true;
    });
    while (!done) {
        if (display) display->tick();
        std::this_thread::sleep_for(kPollInterval);
    }
    worker.join();
    // Comes before the rethrow, so the display is ended after a failed run too and the error
    // message is printed after that.
    if (display) display->end();
    if (failure) std::rethrow_exception(failure);
    return result;
}

// Returns the text as a quoted JSON string. The text is handled as UTF-8 bytes: quotes,
// backslashes and control characters are escaped, and bytes of 0x80 and above pass through
// unchanged.
std::string jsonString(const QString& text) {
    std::string out = "\"";
    for (const char ch : text.toStdString()) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(ch) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

const char* processorName(Processor processor) {
    switch (processor) {
        case Processor::Cpu: return "cpu";
        case Processor::Gpu: return "gpu";
        default: return "auto";
    }
}

const char* methodName(Method method) {
    return method == Method::Robust ? "robust" : "standard";
}

const char* statusName(const RunRecord& run) {
    switch (run.status) {
        case cli_exit::kSuccess: return "ok";
        case cli_exit::kKernelRejected: return "kernel rejected";
        case cli_exit::kBadInput: return "bad input";
        // kInterrupted would also end up here, but runCli returns before writing a report in that
        // case.
        default: return "failed";
    }
}

// The estimated kernel's diagnostics as a JSON object; null for a given kernel.
std::string diagnosticsJson(const DeblurReport& report) {
    if (report.kernelGiven) return "null";
    const KernelDiagnostics& d = report.diagnostics;
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    std::ostringstream json;
    json.setf(std::ios::fixed);
    json.precision(4);
    json << "{\"borderShare\": " << d.borderShare << ", \"scatterShare\": " << d.scatterShare
         << ", \"peakShare\": " << d.peakShare << ", \"supportShare\": " << d.supportShare
         << ", \"medianLevel\": " << d.medianLevel << ", \"wideBorderShare\": ";
    // A negative value is printed as null, here and for the two ratios below, so that a reader of
    // the report cannot take it for a real share or ratio.
    if (d.wideBorderShare < 0.0)
        json << "null";
    else
        json << d.wideBorderShare;
    json << ", \"wideExtentRatio\": ";
    if (d.wideExtentRatio < 0.0)
        json << "null";
    else
        json << d.wideExtentRatio;
    json << ", \"wideSpreadRatio\": ";
    if (d.wideSpreadRatio < 0.0)
        json << "null";
    else
        json << d.wideSpreadRatio;
    json << ", \"mayBeTooSmall\": " << flag(d.mayBeTooSmall)
         << ", \"scattered\": " << flag(d.scattered) << ", \"nearDot\": " << flag(d.nearDot) << "}";
    return json.str();
}

std::string warningsJson(const std::vector<std::string>& warnings) {
    std::string json = "[";
    for (size_t i = 0; i < warnings.size(); ++i)
        json += (i ? ", " : "") + jsonString(QString::fromStdString(warnings[i]));
    return json + "]";
}

// Writes the JSON by hand, so each branch has to keep the commas right. The runs are those that
// processJob was called for; inputs refused by the checks in runCli never get here, because no
// report is written then. With an automatic blur size the parameters show null, and the size used
// appears in the run's blurSize.
std::string reportJson(const CliOptions& options, const std::vector<RunRecord>& runs, int exitStatus) {
    const DeblurParams& p = options.params;
    std::ostringstream json;
    json.setf(std::ios::fixed);
    json.precision(3);
    json << "{\n  \"program\": \"" << kProgram << "\",\n  \"version\": \"" << LUCENTO_VERSION << "\",\n"
         << "  \"parameters\": {\n"
         << "    \"method\": \"" << methodName(p.method) << "\",\n"
         << "    \"blurHeight\": " << (p.autoBlur ? std::string("null") : std::to_string(p.blurHeight)) << ",\n"
         << "    \"blurWidth\": " << (p.autoBlur ? std::string("null") : std::to_string(p.blurWidth)) << ",\n"
         << "    \"autoBlur\": " << (p.autoBlur ? "true" : "false") << ",\n"
         << "    \"quality\": " << p.quality << ",\n"
         << "    \"dering\": " << (p.dering ? "true" : "false") << ",\n"
         << "    \"denoise\": " << (p.denoise ? "true" : "false") << ",\n"
         << "    \"processor\": \"" << processorName(p.processor) << "\",\n"
         << "    \"region\": "
         << (p.region.empty() ? std::string("null")
                              : "{\"x\": " + std::to_string(p.region.x) + ", \"y\": " + std::to_string(p.region.y) +
                                    ", \"width\": " + std::to_string(p.region.width) +
                                    ", \"height\": " + std::to_string(p.region.height) + "}")
         << ",\n"
         << "    \"kernelIn\": "
         << (options.kernelIn.empty() ? std::string("null") : jsonString(QString::fromStdString(options.kernelIn)))
         << "\n  },\n  \"runs\": [";
    for (size_t i = 0; i < runs.size(); ++i) {
        const RunRecord& run = runs[i];
        json << (i ? ",\n" : "\n") << "    {\n"
             << "      \"input\": " << jsonString(run.input) << ",\n"
             << "      \"output\": " << jsonString(run.output) << ",\n"
             << "      \"width\": " << run.width << ",\n"
             << "      \"height\": " << run.height << ",\n"
             << "      \"channels\": " << run.channels << ",\n"
             << "      \"status\": \"" << statusName(run) << "\",\n";
        // Independent of ran: a run with a rejected kernel has an error text as well as its kernel
        // and timings.
        if (!run.error.isEmpty()) json << "      \"error\": " << jsonString(run.error) << ",\n";
        if (run.ran) {
            json << "      \"processorUsed\": \"" << (run.report.usedGpu ? "gpu" : "cpu") << "\",\n"
                 << "      \"kernel\": {\n"
                 << "        \"source\": \"" << (run.report.kernelGiven ? "given" : "estimated") << "\",\n"
                 << "        \"accepted\": " << (run.report.kernelAccepted ? "true" : "false") << ",\n"
                 << "        \"height\": " << run.kernelHeight << ",\n"
                 << "        \"width\": " << run.kernelWidth << "\n      },\n"
                 << "      \"blurSize\": [" << run.report.blurHeight << ", " << run.report.blurWidth << "],\n"
                 << "      \"blurSizeChosen\": \"" << (run.report.autoBlur ? "auto" : "given") << "\",\n"
                 << "      \"kernelDiagnostics\": " << diagnosticsJson(run.report) << ",\n"
                 << "      \"warnings\": " << warningsJson(run.report.warnings) << ",\n"
                 << "      \"seconds\": {\n"
                 << "        \"estimation\": " << run.report.estimationSeconds << ",\n"
                 << "        \"deconvolution\": " << run.report.deconvolutionSeconds << ",\n"
                 << "        \"ringingReduction\": " << run.report.deringSeconds << ",\n"
                 << "        \"total\": " << run.report.totalSeconds << "\n      }\n";
        } else {
            json << "      \"processorUsed\": null,\n      \"kernel\": null,\n      \"seconds\": null\n";
        }
        json << "    }";
    }
    json << "\n  ],\n  \"exitStatus\": " << exitStatus << "\n}\n";
    return json.str();
}

bool writeText(const QString& path, const std::string& text, QString& reason) {
    // The callback counts a short write as a failure, so a partly written text is not reported as
    // saved.
    const SaveResult result = writeFileAtomic(path, [&](QIODevice& device, QString&) {
        return device.write(text.data(), qint64(text.size())) == qint64(text.size());
    });
    if (!result.saved()) reason = QStringLiteral("cannot be written: %1").arg(result.reason);
    return result.saved();
}

// The reason a picture was not written, after the file name.
QString saveFailure(const SaveResult& result) {
    switch (result.outcome) {
        case SaveOutcome::Exists:
            return QStringLiteral("appeared while the picture was being written; not overwritten");
        case SaveOutcome::UnknownFormat: return result.reason;
        default: return QStringLiteral("cannot be written: %1").arg(result.reason);
    }
}

// What has been said about metadata during the whole run.
struct MetadataNotes {
    // One object is passed by reference through all jobs of the process, which is what limits the
    // notice to once per run.
    bool noLibrarySaid = false;
};

// Says once per input what of its metadata the output does not carry, and
// once per run that this build copies none.
void tellMetadataLeftOut(const QString& input, const QStringList& warnings, MetadataNotes& notes) {
    QStringList said;
    for (const QString& warning : warnings) {
        // Relies on the exact start of the warning's text. If that wording changes, the warning
        // falls through to the list below and is repeated for each input.
        if (!metadataSupported() && warning.startsWith(QLatin1String("Metadata not copied"))) {
            if (!notes.noLibrarySaid)
                complain(std::string("this build has no metadata library: outputs do not carry the inputs' "
                                     "EXIF, IPTC and XMP"));
            notes.noLibrarySaid = true;
            continue;
        }
        said << warning;
    }
    if (!said.isEmpty()) complain(input, QStringLiteral("metadata partly left out of the output: ") + said.join(QLatin1Char(' ')));
}

// Deblurs one input; returns its exit status.
int processJob(const Job& job, const CliOptions& options, ProgressDisplay* display, RunRecord& run,
               MetadataNotes& notes) {
    // Set before anything can fail, so that a refused input is still named in the report.
    run.input = job.input;
    run.output = job.output;
    // The common way out on failure: prints the message, records it for the report and hands back
    // the status, so callers can return its result directly. The file named may be the input, the
    // output or the kernel file.
    const auto refuse = [&](const QString& file, const QString& reason, int status) {
        complain(file, reason);
        run.error = reason;
        return run.status = status;
    };
    QImage picture;
    QString reason;
    PhotoMetadata metadata;
    if (!readPicture(job.input, picture, reason, &metadata)) return refuse(job.input, reason, cli_exit::kBadInput);
    // A 16-bit photo gives a 16-bit result where the output format holds it.
    const int bitsPerSample = pictureBitsPerSample(picture.format());
    run.width = picture.width();
    run.height = picture.height();
    const DeblurParams& params = options.params;
    if (!checkPictureRun(picture.height(), picture.width(), pictureChannels(picture), params, reason))
        return refuse(job.input, reason, cli_exit::kBadInput);

    DeblurResult result;
    try {
        const Image input = toImage(picture);
        // Frees the decoded picture for the length of the run, as the pipeline works on its own
        // copy. The size and the bits per sample had to be read before this; the variable is used
        // again for the result.
        picture = QImage();
        run.channels = input.channels;
        if (display) display->begin(QFileInfo(job.input).fileName().toStdString());
        result = runWithProgress(input, params, display, !options.quiet);
        // Stopped by a signal: nothing is written for this picture.
        if (result.cancelled) return run.status = cli_exit::kInterrupted;
        run.report = result.report;
        run.ran = true;
        run.kernelWidth = result.kernel.width;
        run.kernelHeight = result.kernel.height;
        toQImage(result.picture, picture, bitsPerSample);
        // A null picture after the conversion is treated as lack of memory and takes the same path
        // as a failed allocation.
        if (picture.isNull()) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        // This handler must stand before the one for std::exception, which is a base class of
        // std::bad_alloc and would catch it first.
        return refuse(job.input, QStringLiteral("the run failed: out of memory"), cli_exit::kRunFailed);
    } catch (const std::exception& e) {
        return refuse(job.input, QStringLiteral("the run failed: %1").arg(QString::fromLocal8Bit(e.what())),
                      cli_exit::kRunFailed);
    }

    SaveOptions save;
    save.format = job.format;
    save.replaceExisting = options.force;
    save.quality = options.jpegQuality;
    save.metadata = std::move(metadata);
    // Saving comes before the test for a rejected kernel, so a rejected run still leaves an output
    // picture, and the kernel file if one was asked for. Its status is then kKernelRejected, not
    // success.
    const SaveResult saved = writePictureAtomic(picture, job.output, save);
    if (!saved.saved()) return refuse(job.output, saveFailure(saved), cli_exit::kRunFailed);
    tellMetadataLeftOut(job.input, saved.warnings, notes);
    if (!options.kernelOut.empty()) {
        const QString kernelPath = QString::fromStdString(options.kernelOut);
        if (!writeKernelFile(kernelPath, result.kernel, reason))
            return refuse(kernelPath, QStringLiteral("cannot be written: %1").arg(reason), cli_exit::kRunFailed);
    }
    // Warnings are advice on the result, not trace: printed even with --quiet.
    for (const std::string& warning : run.report.warnings)
        complain(job.input, QStringLiteral("warning: %1").arg(QString::fromStdString(warning)));
    if (!result.kernelAccepted) {
        return refuse(job.input,
                      QStringLiteral("the estimated kernel was rejected as implausible; %1 is the "
                                     "unchanged input (try another --blur size)")
                          .arg(job.output),
                      cli_exit::kKernelRejected);
    }
    if (!options.quiet) {
        // The time is rounded to tenths: 12.34 s gives 123.4 + 0.5, cut to 123, and is shown as
        // 12.3.
        std::cout << job.input.toStdString() << " -> " << job.output.toStdString() << " (blur "
                  << run.report.blurHeight << " x " << run.report.blurWidth
                  << (run.report.autoBlur ? " found" : "") << ", "
                  << int(run.report.totalSeconds * 10 + 0.5) / 10.0 << " s)" << std::endl;
    }
    return run.status = cli_exit::kSuccess;
}

}  // namespace

int runCli(int argc, char** argv) {
    // Skips the program name. With an argc of 0 there is none to skip, and starting at argv + 1
    // would put the start of the range behind its end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    CliOptions options;
    std::string message;
    switch (parseArguments(args, options, message)) {
        case ParseResult::Help: std::cout << usageText(); return cli_exit::kSuccess;
        case ParseResult::Version: std::cout << versionText(); return cli_exit::kSuccess;
        case ParseResult::Error:
            complain(message);
            std::cerr << "Try '" << kProgram << " --help' for more information.\n";
            return cli_exit::kBadInput;
        case ParseResult::Run: break;
    }
    // Made only after the help and version texts have been printed, and kept until runCli returns,
    // so it covers the checks, the runs and the wait at the end.
    const QuietStandardOutput silence(options.quiet);
    catchInterrupts();
    // FFT tuning is read from the environment when a run plans its transforms.
    if (!options.fftTuning) setenv("LUCENTO_FFT_TUNING", "0", 1);

    // Check everything before the first run, so bad input costs no time.
    bool inputOk = true;
    if (!options.kernelIn.empty()) {
        QString reason;
        Image kernel;
        if (readKernelFile(QString::fromStdString(options.kernelIn), kernel, reason)) {
            // Stored before the pictures are looked at, because checkPictureRun judges each of
            // them with these parameters.
            options.params.givenKernel = std::make_shared<const Image>(std::move(kernel));
        } else {
            complain(QString::fromStdString(options.kernelIn), reason);
            inputOk = false;
        }
    }
    // Returns at once, unlike the other checks, which go on to collect further problems: without
    // the folder each output placed in it would be refused for the same reason.
    if (!options.outputDir.empty() && !QFileInfo(QString::fromStdString(options.outputDir)).isDir()) {
        complain(QString::fromStdString(options.outputDir), QStringLiteral("no such folder"));
        return cli_exit::kBadInput;
    }

    QSet<QString> inputKeys;
    // All inputs are gathered before the first output is checked, so that the output of the first
    // input cannot land on the last one.
    for (const std::string& input : options.inputs) inputKeys.insert(fileKey(QString::fromStdString(input)));

    std::vector<Job> jobs;
    QSet<QString> outputKeys;
    for (const std::string& inputName : options.inputs) {
        const QString input = QString::fromStdString(inputName);
        PictureInfo info;
        QString reason;
        if (!probePicture(input, info, reason)) {
            complain(input, reason);
            inputOk = false;
            continue;
        }
        // Formats that tell no size before decoding are checked after reading.
        // The header tells the size as stored, but the run sees the picture
        // upright: one turned on its side by its orientation is checked with
        // its sides swapped.
        if (info.width > 0) {
            // EXIF orientations 5 to 8 include a quarter turn. A file stored 4000 wide and 3000
            // high with orientation 6 is therefore checked as 3000 wide and 4000 high.
            const bool turned = readPhotoMetadata(input).orientation >= 5;
            const int height = turned ? info.width : info.height;
            const int width = turned ? info.height : info.width;
            if (!checkPictureRun(height, width, info.channels, options.params, reason)) {
                complain(input, reason);
                inputOk = false;
                continue;
            }
        }
        Job job;
        job.input = input;
        const QString name = defaultOutputName(input, info.fileFormat);
        // A named output wins over an output folder, and with neither the result goes next to its
        // input.
        if (!options.output.empty()) {
            job.output = QString::fromStdString(options.output);
        } else if (!options.outputDir.empty()) {
            job.output = QDir(QString::fromStdString(options.outputDir)).filePath(name);
        } else {
            job.output = QFileInfo(input).dir().filePath(name);
        }
        // The format follows the output's name, not the input's, so a JPEG input with an output
        // called x.png is written as PNG.
        job.format = pictureFormatForName(job.output);
        if (job.format.isEmpty()) {
            complain(job.output, QStringLiteral("has no suffix to tell the picture format (.png, .jpg, ...)"));
            inputOk = false;
            continue;
        }
        if (!canWritePictureFormat(job.format)) {
            complain(job.output, QStringLiteral("cannot write pictures of type '%1'")
                                     .arg(QString::fromLatin1(job.format)));
            inputOk = false;
            continue;
        }
        if (!checkOutputPath(job.output, inputKeys, options.force, reason)) {
            complain(job.output, reason);
            inputOk = false;
            continue;
        }
        // Catches inputs of the same name from different folders: a/x.jpg and b/x.jpg both become
        // x_deblur.jpg in one output folder.
        if (outputKeys.contains(fileKey(job.output))) {
            complain(job.output, QStringLiteral("would be written for two inputs"));
            inputOk = false;
            continue;
        }
        outputKeys.insert(fileKey(job.output));
        jobs.push_back(job);
    }
    // The kernel file and the report obey the same rules as the pictures. Each key is added to the
    // set after its check, so a report with the same path as the kernel file is refused too.
    for (const std::string* extra : {&options.kernelOut, &options.report}) {
        if (extra->empty()) continue;
        const QString path = QString::fromStdString(*extra);
        QString reason;
        if (outputKeys.contains(fileKey(path))) {
            complain(path, QStringLiteral("is also an output picture"));
            inputOk = false;
        } else if (!checkOutputPath(path, inputKeys, options.force, reason)) {
            complain(path, reason);
            inputOk = false;
        }
        outputKeys.insert(fileKey(path));
    }
    if (!inputOk) return cli_exit::kBadInput;

    std::unique_ptr<ProgressDisplay> display;
    if (!options.quiet) {
        display = std::make_unique<ProgressDisplay>(std::cerr, isatty(fileno(stderr)) != 0);
        // Standard output is captured only when it is a terminal; text going to a pipe or a file
        // is left alone.
        if (isatty(fileno(stdout))) display->captureStandardOutput(std::cout);
    }

    int status = cli_exit::kSuccess;
    std::vector<RunRecord> runs;
    bool gpuWarned = false;
    MetadataNotes notes;
    for (const Job& job : jobs) {
        if (interrupted.load()) break;
        RunRecord run;
        // Later jobs run even if this one failed, and the worst status so far is kept. The record
        // is stored below in either case, so the report covers failed inputs.
        status = worseStatus(status, processJob(job, options, display.get(), run, notes));
        if (run.ran && !run.report.usedGpu && options.params.processor == Processor::Gpu && !gpuWarned &&
            !options.quiet) {
            complain(std::string("no usable GPU; the CPU did the work"));
            gpuWarned = true;
        }
        runs.push_back(run);
    }
    display.reset();
    // Tests the flag and not the status, since worseStatus ranks an interrupted run like success.
    // Returning here also skips the report and the measurements of FFT plans.
    if (interrupted.load()) {
        complain(std::string("interrupted; the pictures not yet written are left as they were"));
        return cli_exit::kInterrupted;
    }

    if (!options.report.empty()) {
        const QString path = QString::fromStdString(options.report);
        QString reason;
        // The report holds the status of the runs alone. If writing it fails, only the exit status
        // of the process can still show that.
        if (!writeText(path, reportJson(options, runs, status), reason)) {
            complain(path, reason);
            status = worseStatus(status, cli_exit::kRunFailed);
        }
    }
    // The transform sizes the runs met untuned are measured now that they
    // are over, so that the next runs on pictures of these sizes find them.
    // Waiting for all of them (each measurement has its own time limit): a
    // measurement cut short by the end of the process is lost, and a wait
    // shorter than the slowest one would leave it to be tried in every run.
    if (planMeasurementsPending()) {
        if (!options.quiet)
            complain(std::string("measuring FFT plans for pictures of this size; later runs will be faster"));
        // The callback lets a signal end the wait. The status remains that of the runs, as their
        // pictures are already written.
        waitForPlanMeasurements([] { return interrupted.load(); });
    }
    return status;
}
