#include "reports/ReportService.h"

#include "base/ProductIdentity.h"
#include "files/FileChecks.h"
#include "net/ReplyStatus.h"
#include "reports/OwnReportSets.h"
#include "reports/ReportSetStorage.h"
#include "reports/SetEviction.h"

#include "base/Date.h"
#include "base/FileOps.h"
#include "base/Utf8.h"

#include <fcntl.h>
#include <limits>
#include <optional>

namespace vendaro {

// The context of one run, fixed at its start or learnt on the way, handed from hop to hop.
struct ReportService::Run : Frame::Context {
    ReportActivity kind = ReportActivity::syncing;
    std::vector<ReportSetRecord> records;
    ReportManifest manifest;
    std::filesystem::path directory; // where the set goes
    std::filesystem::path staging;
    // The staging directory as the run made it: every file goes in and is read back through
    // this, so a link someone swaps in at the staging name meanwhile is never written through.
    // Open as long as the run: its transfers name files by this descriptor's number.
    UniqueFd stagingFd;
    std::optional<Date> created; // the manifest's time, given to every file of the set
    // The downloads, from the first one on the session's callback queue only (the work queue
    // sets them up before it asks for the first file). Over HTTP/2 several files are in flight
    // on the one connection and may end in any order; over HTTP/1.1 one at a time.
    bool multiplexed = false; // the last reply came over a connection that multiplexes
    std::size_t nextFile = 0; // the next file to ask for
    std::size_t inFlight = 0; // asked for, completion not yet run
    std::size_t verified = 0; // downloaded and checked
    // The first failure in manifest order among the files that ended so far: the run ends with
    // it once nothing writes into the staging directory any more.
    std::optional<std::size_t> failedFile;
    std::optional<Error> failure;
    // The recorded directory of this set, found to be a symbolic link: dropped from the list.
    std::optional<std::string> foreignSet;
    // The set was found installed without a record (OwnReportSets.h): the outcome records it.
    bool foundUnrecorded = false;
    // The list of sets was lost with a damaged settings file: the program's own set folders
    // go back into it, oldest first.
    bool listLost = false;
    std::vector<ReportSetRecord> ownSets;
};

ReportService::ReportService(Settings& settings, HTTPClient& client, Queue& mainQueue, std::unique_ptr<Queue> workQueue,
                             SystemLog& log, const Clock& clock, std::filesystem::path lockDirectory)
    : settings_(settings), client_(client), mainQueue_(mainQueue), workQueue_(workQueue.get()), log_(log),
      clock_(clock),
      frame_(mainQueue, std::move(workQueue), client, std::move(lockDirectory), FolderLock::Kind::reports,
             {.readRecord = [this](Run& run) { return readRecords(run); },
              .proceed = [this](std::shared_ptr<Run> run) { proceed(std::move(run)); },
              .record = [this](const Run& run, const ReportOutcome& outcome) { return recordOutcome(run, outcome); }}) {
}

ReportService::~ReportService() = default;

ReportActivity ReportService::activity() const {
    VENDARO_ASSERT_ON(mainQueue_);
    return frame_.isRunning() ? activity_ : ReportActivity::idle;
}

void ReportService::run(ReportActivity activity, Completion completion) {
    VENDARO_ASSERT_ON(mainQueue_);
    if (frame_.isRunning() || activity == ReportActivity::idle)
        return;
    activity_ = activity;
    auto run = std::make_shared<Run>();
    run->kind = activity;
    run->folder = settings_.reportFolder();
    frame_.start(std::move(run), std::move(completion));
}

std::optional<Error> ReportService::readRecords(Run& run) {
    VENDARO_ASSERT_ON(mainQueue_);
    // Read under the lock: after waiting, the records include the set the other run installed,
    // which is then found up to date instead of being downloaded again beside itself.
    // Settings that could not be read would make the run take the report folder for the default
    // and the list of sets for empty.
    if (const std::error_code error = settings_.readError())
        return AppError::settingsUnreadable(SystemError::fromErrorCode(error).description);
    // Checked before anything is asked for: a set installed there could not be recorded.
    if (!isValidUtf8(run.folder.native()))
        return AppError::folderNameNotStorable(run.folder.string());
    run.records = reportSets(settings_);
    run.listLost = run.records.empty() && settings_.wasEverDamaged();
    return std::nullopt;
}

void ReportService::proceed(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    if (run->kind == ReportActivity::generating)
        requestGeneration(std::move(run));
    else
        fetchManifest(std::move(run));
}

void ReportService::fetchManifest(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    const Url url = client_.baseURL().appending("reports").appending("manifest.json");
    client_.session().get(url, liveness_.bind([this, run](HttpReply reply) { handleManifestReply(run, reply); }));
}

void ReportService::requestGeneration(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    // The long session waits up to 300 s for the first byte: the server builds the set first.
    const Url url = client_.baseURL().appending("reports").appending("generate");
    client_.longSession().post(url, liveness_.bind([this, run](HttpReply reply) { handleManifestReply(run, reply); }));
}

void ReportService::handleManifestReply(std::shared_ptr<Run> run, const HttpReply& reply) {
    if (run->kind == ReportActivity::generating && !reply.transferError) {
        if (reply.status == 500)
            return finish(run, ReportOutcome::failed(AppError::reportFailed()));
        if (reply.status == 503)
            return finish(run, ReportOutcome::failed(AppError::reportBusy()));
    }
    if (auto failure = replyStatusFailure(reply))
        return finish(run, ReportOutcome::failed(std::move(*failure)));
    auto manifest = reply.body ? decodeManifest(*reply.body) : std::nullopt;
    if (!manifest)
        return finish(run, ReportOutcome::failed(AppError::invalidReportManifest()));
    if (auto valid = validate(*manifest); !valid) // too many files has a message of its own
        return finish(run, ReportOutcome::failed(valid.error()));
    run->manifest = std::move(*manifest);
    run->multiplexed = reply.multiplexed;
    workQueue_->post(liveness_.bind([this, run] { processManifest(run); }));
}

void ReportService::processManifest(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    // A run killed while it deleted an evicted set left that set's folder hidden: finished first,
    // so that a folder it brings back (with files of the user's) is seen by what follows.
    if (const UniqueFd folder = openDirectory(run->folder); folder.valid())
        finishInterruptedEvictions(folder.get());
    if (run->listLost)
        run->ownSets = findOwnSets(run->folder, run->records);
    if (run->manifest.files.empty())
        return finish(run, ReportOutcome::empty(run->manifest));

    auto installed = findInstalledSet(run->records, run->manifest.set, run->folder);
    if (installed && isForeignSetDirectory(*installed)) {
        // Replaced by a link (a colleague in a shared folder): not the set's directory any more.
        // The set goes into a directory of its own, and the record is dropped.
        run->foreignSet = installed->string();
        installed.reset();
    }
    if (installed) {
        std::error_code error;
        // A set whose directory the user removed is not brought back.
        if (!std::filesystem::exists(*installed, error) || isSetComplete(run->manifest.files, *installed))
            return finish(run, ReportOutcome::upToDate(run->manifest, *installed));
        run->directory = *installed; // damaged: the whole set again, into the same directory
    } else if (auto found = findUnrecordedSet(run->manifest, run->folder, run->records)) {
        // Installed by a run that ended before its record, or recorded in a list since lost:
        // recorded now, never installed a second time under another name.
        run->foundUnrecorded = true;
        return finish(run, ReportOutcome::upToDate(run->manifest, *found));
    } else {
        if (createPrivateDirectories(run->folder))
            return finish(run, ReportOutcome::failed(AppError::folder(run->folder.string())));
        run->directory = chooseSetDirectory(run->manifest.set, run->folder, run->records);
    }

    // The whole set must fit before its first file is asked for.
    std::int64_t total = 0;
    for (const auto& file : run->manifest.files)
        total = file.size > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                             : total + file.size;
    if (const SpaceCheck space = checkFreeSpace(run->folder, total); !space.enough)
        return finish(run, ReportOutcome::failed(
                               AppError::insufficientSpace(run->folder.string(), space.required, space.available)));

    if (auto prepared = prepareStaging(run->directory, run->folder); !prepared)
        return finish(run, ReportOutcome::failed(prepared.error()));
    run->staging = stagingDirectory(run->directory, run->folder);
    if (const UniqueFd folder = openDirectory(run->folder); folder.valid())
        run->stagingFd = openDirectoryAt(folder.get(), run->staging.filename().native());
    if (!run->stagingFd.valid()) {
        discardStaging(run->staging);
        return finish(run, ReportOutcome::failed(AppError::folder(run->folder.string())));
    }
    run->created = parseInternetDateTime(run->manifest.created);
    // Everything the completions share is set before the first request goes out; from then on
    // only they touch it, one at a time on the session's callback queue.
    const std::size_t first = std::min(filesInFlight(*run), run->manifest.files.size());
    run->nextFile = first;
    run->inFlight = first;
    for (std::size_t index = 0; index < first; ++index)
        downloadFile(run, index);
}

std::size_t ReportService::filesInFlight(const Run& run) {
    return run.multiplexed ? kMultiplexedFiles : 1;
}

void ReportService::downloadFile(std::shared_ptr<Run> run, std::size_t index) {
    const auto& file = run->manifest.files[index];
    const Url url = client_.baseURL().appending("reports").appending(run->manifest.set).appending(file.name);
    // In manifest order over the session's reused connection; the body goes straight into the
    // staging directory.
    const std::filesystem::path destination = pathThrough(run->stagingFd.get(), file.name);
    // The digest is taken as the body is written, so the check need not read the file back.
    client_.session().download(url, destination, file.size, liveness_.bind([this, run, index](HttpReply reply) {
        fileArrived(run, index, std::move(reply));
    }),
                               {}, BodyDigest::sha256);
}

void ReportService::fileArrived(std::shared_ptr<Run> run, std::size_t index, HttpReply reply) {
    VENDARO_ASSERT_ON(client_.session().callbackQueue());
    --run->inFlight;
    run->multiplexed = reply.multiplexed;
    // A file after one that failed already need not be looked at: the run ends with the earlier
    // failure. One before it still counts, so that the run reports what a run fetching one file
    // after another would have.
    const bool wanted = !run->failedFile || index < *run->failedFile;
    std::optional<Error> failure;
    if (wanted) {
        if (auto status = replyStatusFailure(reply))
            failure = std::move(*status);
        else if (!reply.fileWritten)
            failure = AppError::invalidReply();
    }
    if (failure) {
        run->failedFile = index;
        run->failure = std::move(failure);
    }
    // The next requests go out before this file is checked, so the check runs while the server
    // answers. Checked here, on the session's queue: a small file's check costs less than
    // handing it to the work queue and back.
    if (!run->failedFile) {
        const std::size_t window = filesInFlight(*run);
        while (run->inFlight < window && run->nextFile < run->manifest.files.size()) {
            ++run->inFlight;
            downloadFile(run, run->nextFile++);
        }
    }
    if (wanted && !failure) {
        if (auto checked = verifyFile(*run, index, reply.bodySha256); !checked) {
            run->failedFile = index;
            run->failure = checked.error();
        } else {
            ++run->verified;
        }
    }
    if (run->inFlight > 0)
        return; // the rest of the set's transfers still write into the staging directory
    if (run->failure)
        return failAfterStaging(run, std::move(*run->failure));
    // The flush of the whole set may take a while: not on the session's queue, whose
    // transfers (the backup's among them) would wait for it.
    if (run->verified == run->manifest.files.size())
        workQueue_->post(liveness_.bind([this, run] { installSet(run); }));
}

// The size is the session's to check: a file is written only when its body had exactly the
// announced size. The digest of what was written comes with the reply; without one (a session
// that did not take it) the file is read back.
Status ReportService::verifyFile(const Run& run, std::size_t index, const std::string& writtenDigest) const {
    const auto& file = run.manifest.files[index];
    const auto path = pathThrough(run.stagingFd.get(), file.name);
    if (writtenDigest.empty()) {
        if (auto checked = checkDownload(path, file.size, file.sha256); !checked)
            return checked;
    } else if (writtenDigest != asciiLowercase(file.sha256)) {
        return AppError::hashMismatch();
    }
    if (run.created)
        setModificationTime(path, *run.created); // a failure keeps the download's time
    return success();
}

void ReportService::installSet(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    auto outcome = vendaro::installSet(run->manifest, run->staging, run->directory, run->stagingFd.get());
    // A failure after the staging directory became the set's directory leaves the set's files
    // where they are, as the install does.
    if (outcome.kind() == ReportOutcome::Kind::failed &&
        !namesOpenFile(AT_FDCWD, run->directory.native(), run->stagingFd.get()))
        discardStagedFiles(*run);
    finish(std::move(run), std::move(outcome));
}

// The staging directory may no longer be at its name (moved away, a link in its place): the
// run's files are removed wherever it is now, so that no copy of the reports stays behind.
void ReportService::discardStagedFiles(const Run& run) {
    for (const auto& file : run.manifest.files)
        removeRegularFileAt(run.stagingFd.get(), file.name);
}

void ReportService::failAfterStaging(std::shared_ptr<Run> run, Error error) {
    discardStagedFiles(*run);
    discardStaging(run->staging);
    finish(std::move(run), ReportOutcome::failed(std::move(error)));
}

void ReportService::finish(std::shared_ptr<Run> run, ReportOutcome outcome) {
    Frame::finish(std::move(run), std::move(outcome));
}

std::error_code ReportService::recordOutcome(const Run& run, const ReportOutcome& outcome) {
    VENDARO_ASSERT_ON(mainQueue_);
    if (run.foreignSet) {
        log_.write(kLogPrefix + ("report set folder " + *run.foreignSet +
                                 " is a symbolic link, no longer the program's: dropped from the list"));
        if (const std::error_code error = forgetSet(settings_, *run.foreignSet))
            return error;
    }
    if (outcome.kind() == ReportOutcome::Kind::failed) {
        const char* kind = run.kind == ReportActivity::generating ? "generate" : "sync";
        log_.writeAt(SystemLog::Priority::error,
                     kLogPrefix + (std::string("report ") + kind + " failed: " + debugDescription(outcome.error())));
        // A failed generate is shown to the user by its caller and leaves the sync's error.
        if (run.kind != ReportActivity::syncing)
            return {};
        return settings_.writeTogether([&] {
            settings_.setObject(Settings::Keys::lastReportError, userMessage(outcome.error()));
            settings_.setObject(Settings::Keys::lastReportErrorKind, errorKind(outcome.error()));
        });
    }
    // The lost list comes back first, so that the cap of rememberSet below counts these sets;
    // a list another run stored meanwhile is the better one.
    const bool restored = !run.ownSets.empty() && reportSets(settings_).empty();
    if (restored) {
        if (const std::error_code error = setReportSets(settings_, run.ownSets))
            return error;
    }
    const auto& manifest = outcome.manifest();
    const auto writeResults = [&] {
        settings_.setObject(Settings::Keys::lastReportSet, manifest.set);
        settings_.setLastReportCreated(parseInternetDateTime(manifest.created).value_or(clock_.now()));
        settings_.setObject(Settings::Keys::lastReportFileCount, static_cast<std::int64_t>(manifest.files.size()));
        settings_.setObject(Settings::Keys::lastReportError, std::nullopt);
        settings_.setObject(Settings::Keys::lastReportErrorKind, std::nullopt);
    };
    // Evicted sets whose folder had become a link keep their files; the log says so.
    const auto remember = [&](const ReportSetRecord& record) {
        const RememberedSet remembered = rememberSet(settings_, record, writeResults);
        for (const std::string& foreign : remembered.foreignSets)
            log_.write(kLogPrefix +
                       ("report set folder " + foreign + " is a symbolic link: nothing deleted through it"));
        return remembered.writeError;
    };
    const bool install = outcome.kind() == ReportOutcome::Kind::downloaded || run.foundUnrecorded;
    if (!install && restored)
        return remember(run.ownSets.back()); // puts it back last and caps
    if (!install)
        return settings_.writeTogether(writeResults);
    // The results go with the list of sets in one write, which is stored before the files of
    // evicted sets go: the set is installed by now, so nothing is recorded ahead of its files.
    ReportSetRecord record{manifest.set, outcome.directory()->string(), {}};
    for (const auto& file : manifest.files)
        record.files.push_back(file.name);
    return remember(record);
}

} // namespace vendaro
