#include "cli/cli_app.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <QSet>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "app/convert/image_convert.h"
#include "cli/kernel_file.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "deblur/kernel_estimator.h"
#include "deblur/pipeline.h"
#include "deblur/run_limits.h"
#include "deblur/trace.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/gpu_device.h"

namespace {

constexpr char kProgram[] = "lucento-cli";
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
    int channels = 0;
    int kernelWidth = 0;
    int kernelHeight = 0;
    int status = cli_exit::kSuccess;
    QString error;
    DeblurReport report;
    bool ran = false;
};

void complain(const QString& file, const QString& reason) {
    std::cerr << kProgram << ": " << file.toStdString() << ": " << reason.toStdString() << '\n';
}

void complain(const std::string& message) { std::cerr << kProgram << ": " << message << '\n'; }

// The exit status of several runs: a failed run outweighs bad input, which
// outweighs a rejected kernel.
int worseStatus(int a, int b) {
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

QString fileKey(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

QString defaultOutputName(const QString& input, const QByteArray& detectedFormat) {
    const QFileInfo info(input);
    const QString suffix = info.suffix().isEmpty() ? QString::fromLatin1(detectedFormat) : info.suffix();
    return info.completeBaseName() + QStringLiteral("_deblur.") + suffix;
}

bool writableFormat(const QByteArray& format) {
    return QImageWriter::supportedImageFormats().contains(format.toLower());
}

// Checks that `path` may be written: not an input, not an existing file
// without --force, in an existing folder.
bool checkOutputPath(const QString& path, const QSet<QString>& inputKeys, bool force,
                     QString& reason) {
    const QFileInfo info(path);
    if (inputKeys.contains(fileKey(path))) {
        reason = QStringLiteral("is an input picture; refusing to overwrite it");
        return false;
    }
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

// Checks that an input exists and is a picture; gives its size when the
// reader knows it without decoding.
bool checkInput(const QString& path, QSize& size, QByteArray& format, QString& reason) {
    const QFileInfo info(path);
    if (!info.exists()) {
        reason = QStringLiteral("no such file");
        return false;
    }
    if (info.isDir()) {
        reason = QStringLiteral("is a folder, not a picture");
        return false;
    }
    if (!info.isReadable()) {
        reason = QStringLiteral("cannot be read (permission denied)");
        return false;
    }
    QImageReader reader(path);
    if (!reader.canRead()) {
        reason = QStringLiteral("not a picture this program can read");
        return false;
    }
    size = reader.size();
    format = reader.format();
    return true;
}

QString tooSmallReason(int height, int width, const DeblurParams& params) {
    if (params.blurHeight <= kMinBlurSide && params.blurWidth <= kMinBlurSide) {
        return QStringLiteral("picture of %1 x %2 pixels is too small to estimate even a %3 x %3 blur")
            .arg(width)
            .arg(height)
            .arg(kMinBlurSide);
    }
    return QStringLiteral("picture of %1 x %2 pixels is too small for a %3 x %4 blur; "
                          "use a smaller --blur")
        .arg(width)
        .arg(height)
        .arg(params.blurWidth)
        .arg(params.blurHeight);
}

// Refuses a run that would need more memory than the machine has, before
// any of it is spent. Pictures stored indexed or grey run as one channel.
bool checkRunMemory(int height, int width, QImage::Format format, int kernelHeight, int kernelWidth,
                    bool denoise, QString& reason) {
    const bool grey = format == QImage::Format_Indexed8 || format == QImage::Format_Grayscale8 ||
                      format == QImage::Format_Grayscale16;
    std::string message;
    if (runFitsInMemory(height, width, grey ? 1 : 3, kernelHeight, kernelWidth, denoise, message)) return true;
    reason = QString::fromStdString(message);
    return false;
}

// Reads a picture. Pictures stored grey are deblurred as one grey channel.
bool readPicture(const QString& path, QImage& picture, QString& reason) {
    QImageReader reader(path);
    picture = reader.read();
    if (picture.isNull()) {
        reason = QStringLiteral("cannot be read as a picture: %1").arg(reader.errorString());
        return false;
    }
    if (picture.format() == QImage::Format_Grayscale8 || picture.format() == QImage::Format_Grayscale16) {
        QVector<QRgb> grey(256);
        for (int i = 0; i < 256; ++i) grey[i] = qRgb(i, i, i);
        picture = picture.convertToFormat(QImage::Format_Indexed8, grey);
    }
    return true;
}

// Writes through a temporary file next to `path`, renamed when complete.
bool writePicture(const QString& path, const QImage& picture, const QByteArray& format, bool force,
                  QString& reason) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        reason = QStringLiteral("cannot be written: %1").arg(file.errorString());
        return false;
    }
    QImageWriter writer(&file, format);
    if (!writer.write(picture)) {
        reason = QStringLiteral("cannot be written: %1").arg(writer.errorString());
        file.cancelWriting();
        return false;
    }
    if (!force && QFileInfo::exists(path)) {
        reason = QStringLiteral("appeared while the picture was being written; not overwritten");
        file.cancelWriting();
        return false;
    }
    // Qt 5's commit() does not notice when the last buffered write fails
    // (a full disk): flush first, so that the target is only replaced by a
    // complete file.
    if (!file.flush() || !file.commit()) {
        reason = QStringLiteral("cannot be written: %1").arg(file.errorString());
        return false;
    }
    return true;
}

// Runs the pipeline on its own thread while this thread shows its progress.
void runWithProgress(const Image& input, const Image* givenKernel, const DeblurParams& params,
                     ProgressDisplay* display, Image& output, Image& kernel, DeblurReport& report) {
    std::atomic<int> progress{0};
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            if (givenKernel) {
                report = runDeblurWithKernel(input, *givenKernel, params, progress, output);
                givenKernel->copyTo(kernel);
            } else {
                report = runDeblur(input, params, progress, output, kernel);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    while (!done) {
        if (display) display->update(progress.load());
        std::this_thread::sleep_for(kPollInterval);
    }
    worker.join();
    if (display) {
        if (!failure) display->update(progress.load());
        display->end();
    }
    if (failure) std::rethrow_exception(failure);
}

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

const char* statusName(const RunRecord& run) {
    switch (run.status) {
        case cli_exit::kSuccess: return "ok";
        case cli_exit::kKernelRejected: return "kernel rejected";
        case cli_exit::kBadInput: return "bad input";
        default: return "failed";
    }
}

std::string reportJson(const CliOptions& options, const std::vector<RunRecord>& runs, int exitStatus) {
    const DeblurParams& p = options.params;
    std::ostringstream json;
    json.setf(std::ios::fixed);
    json.precision(3);
    json << "{\n  \"program\": \"" << kProgram << "\",\n  \"version\": \"" << LUCENTO_VERSION << "\",\n"
         << "  \"parameters\": {\n"
         << "    \"blurHeight\": " << p.blurHeight << ",\n"
         << "    \"blurWidth\": " << p.blurWidth << ",\n"
         << "    \"quality\": " << p.quality << ",\n"
         << "    \"dering\": " << (p.dering ? "true" : "false") << ",\n"
         << "    \"denoise\": " << (p.denoise ? "true" : "false") << ",\n"
         << "    \"processor\": \"" << processorName(p.processor) << "\",\n"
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
        if (!run.error.isEmpty()) json << "      \"error\": " << jsonString(run.error) << ",\n";
        if (run.ran) {
            json << "      \"processorUsed\": \"" << (run.report.usedGpu ? "gpu" : "cpu") << "\",\n"
                 << "      \"kernel\": {\n"
                 << "        \"source\": \"" << (run.report.kernelGiven ? "given" : "estimated") << "\",\n"
                 << "        \"accepted\": " << (run.report.kernelAccepted ? "true" : "false") << ",\n"
                 << "        \"height\": " << run.kernelHeight << ",\n"
                 << "        \"width\": " << run.kernelWidth << "\n      },\n"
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
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.flush() ||
        !file.commit()) {
        reason = QStringLiteral("cannot be written: %1").arg(file.errorString());
        return false;
    }
    return true;
}

// Deblurs one input; returns its exit status.
int processJob(const Job& job, const CliOptions& options, const Image* givenKernel,
               ProgressDisplay* display, RunRecord& run) {
    run.input = job.input;
    run.output = job.output;
    QImage picture;
    QString reason;
    if (!readPicture(job.input, picture, reason)) {
        complain(job.input, reason);
        run.error = reason;
        return run.status = cli_exit::kBadInput;
    }
    run.width = picture.width();
    run.height = picture.height();
    const DeblurParams& params = options.params;
    if (!givenKernel &&
        !KernelEstimator::canEstimate(picture.height(), picture.width(), params.blurHeight, params.blurWidth)) {
        reason = tooSmallReason(picture.height(), picture.width(), params);
        complain(job.input, reason);
        run.error = reason;
        return run.status = cli_exit::kBadInput;
    }

    if (!checkRunMemory(picture.height(), picture.width(), picture.format(),
                        givenKernel ? givenKernel->height : params.blurHeight,
                        givenKernel ? givenKernel->width : params.blurWidth, params.denoise, reason)) {
        complain(job.input, reason);
        run.error = reason;
        return run.status = cli_exit::kBadInput;
    }

    Image output;
    Image kernel;
    try {
        const Image input = toImage(picture);
        picture = QImage();
        run.channels = input.channels;
        if (display) display->begin(QFileInfo(job.input).fileName().toStdString());
        runWithProgress(input, givenKernel, params, display, output, kernel, run.report);
        run.ran = true;
        run.kernelWidth = kernel.width;
        run.kernelHeight = kernel.height;
        picture = toQImage(output);
    } catch (const std::bad_alloc&) {
        reason = QStringLiteral("the run failed: out of memory");
        complain(job.input, reason);
        run.error = reason;
        return run.status = cli_exit::kRunFailed;
    } catch (const std::exception& e) {
        reason = QStringLiteral("the run failed: %1").arg(QString::fromLocal8Bit(e.what()));
        complain(job.input, reason);
        run.error = reason;
        return run.status = cli_exit::kRunFailed;
    }

    if (!writePicture(job.output, picture, job.format, options.force, reason)) {
        complain(job.output, reason);
        run.error = reason;
        return run.status = cli_exit::kRunFailed;
    }
    if (!options.kernelOut.empty()) {
        const QString kernelPath = QString::fromStdString(options.kernelOut);
        if (!writeKernelFile(kernelPath, kernel, reason)) {
            reason = QStringLiteral("cannot be written: %1").arg(reason);
            complain(kernelPath, reason);
            run.error = reason;
            return run.status = cli_exit::kRunFailed;
        }
    }
    if (!run.report.kernelAccepted) {
        reason = QStringLiteral("the estimated kernel was rejected as implausible; %1 is the "
                                "unchanged input (try another --blur size)")
                     .arg(job.output);
        complain(job.input, reason);
        run.error = reason;
        return run.status = cli_exit::kKernelRejected;
    }
    if (!options.quiet) {
        std::cout << job.input.toStdString() << " -> " << job.output.toStdString() << " ("
                  << int(run.report.totalSeconds * 10 + 0.5) / 10.0 << " s)" << std::endl;
    }
    return run.status = cli_exit::kSuccess;
}

}  // namespace

int runCli(int argc, char** argv) {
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
    setTraceEnabled(!options.quiet);
    if (!options.fftTuning) imgproc::setFFTTuningEnabled(false);

    // Check everything before the first run, so bad input costs no time.
    bool inputOk = true;
    Image givenKernel;
    if (!options.kernelIn.empty()) {
        QString reason;
        if (!readKernelFile(QString::fromStdString(options.kernelIn), givenKernel, reason)) {
            complain(QString::fromStdString(options.kernelIn), reason);
            inputOk = false;
        }
    }
    if (!options.outputDir.empty() && !QFileInfo(QString::fromStdString(options.outputDir)).isDir()) {
        complain(QString::fromStdString(options.outputDir), QStringLiteral("no such folder"));
        return cli_exit::kBadInput;
    }

    QSet<QString> inputKeys;
    for (const std::string& input : options.inputs) inputKeys.insert(fileKey(QString::fromStdString(input)));

    std::vector<Job> jobs;
    QSet<QString> outputKeys;
    for (const std::string& inputName : options.inputs) {
        const QString input = QString::fromStdString(inputName);
        QSize size;
        QByteArray detected;
        QString reason;
        if (!checkInput(input, size, detected, reason)) {
            complain(input, reason);
            inputOk = false;
            continue;
        }
        if (givenKernel.data == nullptr && size.isValid() &&
            !KernelEstimator::canEstimate(size.height(), size.width(), options.params.blurHeight,
                                          options.params.blurWidth)) {
            complain(input, tooSmallReason(size.height(), size.width(), options.params));
            inputOk = false;
            continue;
        }
        if (size.isValid() &&
            !checkRunMemory(size.height(), size.width(), QImageReader(input).imageFormat(),
                            givenKernel.data ? givenKernel.height : options.params.blurHeight,
                            givenKernel.data ? givenKernel.width : options.params.blurWidth,
                            options.params.denoise, reason)) {
            complain(input, reason);
            inputOk = false;
            continue;
        }
        Job job;
        job.input = input;
        const QString name = defaultOutputName(input, detected);
        if (!options.output.empty()) {
            job.output = QString::fromStdString(options.output);
        } else if (!options.outputDir.empty()) {
            job.output = QDir(QString::fromStdString(options.outputDir)).filePath(name);
        } else {
            job.output = QFileInfo(input).dir().filePath(name);
        }
        job.format = QFileInfo(job.output).suffix().toLower().toLatin1();
        if (job.format.isEmpty()) {
            complain(job.output, QStringLiteral("has no suffix to tell the picture format (.png, .jpg, ...)"));
            inputOk = false;
            continue;
        }
        if (!writableFormat(job.format)) {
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
        if (outputKeys.contains(fileKey(job.output))) {
            complain(job.output, QStringLiteral("would be written for two inputs"));
            inputOk = false;
            continue;
        }
        outputKeys.insert(fileKey(job.output));
        jobs.push_back(job);
    }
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

    if (options.params.processor == Processor::Gpu && !gpuAvailable() && !options.quiet) {
        complain(std::string("no usable GPU; the CPU does the work"));
    }

    std::unique_ptr<ProgressDisplay> display;
    if (!options.quiet) {
        display = std::make_unique<ProgressDisplay>(std::cerr, isatty(fileno(stderr)) != 0);
        if (isatty(fileno(stdout))) display->captureStandardOutput(std::cout);
    }

    int status = cli_exit::kSuccess;
    std::vector<RunRecord> runs;
    for (const Job& job : jobs) {
        RunRecord run;
        status = worseStatus(status, processJob(job, options, givenKernel.data ? &givenKernel : nullptr,
                                                display.get(), run));
        runs.push_back(run);
    }
    display.reset();

    if (!options.report.empty()) {
        const QString path = QString::fromStdString(options.report);
        QString reason;
        if (!writeText(path, reportJson(options, runs, status), reason)) {
            complain(path, reason);
            status = worseStatus(status, cli_exit::kRunFailed);
        }
    }
    return status;
}
