#include "backup/SyncService.h"

#include "base/AsciiText.h"

#include "backup/BackupVerdicts.h"
#include "backup/DumpCheck.h"
#include "backup/OwnBackups.h"
#include "backup/PartialDownload.h"
#include "backup/RunHistory.h"
#include "base/FileOps.h"
#include "base/ProductIdentity.h"
#include "base/TextEquality.h"
#include "files/FileChecks.h"
#include "files/FollowingDigest.h"
#include "net/ReplyStatus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vendaro {

namespace {

constexpr std::size_t kKeptDownloads = 7;

// A download interrupted by the end of the process or the network leaves its hidden files
// behind. A run checks the folder only while it holds the folder's lock, so no other download
// into it is under way and every such file is a leftover; only the part of the manifest's own
// file and its binding may be worth going on from (the caller judges them). Only names that
// this service can have written are touched.
void removeStaleTemporaryFiles(const std::filesystem::path& folder, const std::filesystem::path& destination) {
    const std::string part = partialFileFor(destination).filename().string();
    const std::string binding = partialBindingFor(destination).filename().string();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (isPartialName(name) && name != part && name != binding)
            removeRegularFile(entry.path()); // a file only: a link of that name is not ours
    }
}

} // namespace

// The context of one run; each step adds what it learns and hands the whole on.
struct SyncService::Run : Frame::Context {
    std::optional<std::string> previousName;
    std::optional<std::string> previousDigest;
    Manifest manifest;
    std::filesystem::path destination;
    std::string digest; // the manifest's, lower case
    std::filesystem::path temporaryFile;
    // The part an earlier run kept, and when its first byte was asked for.
    std::optional<ResumePoint> resume;
    Date partStarted;
    // Tests the gzip stream of the hidden file; fed by digestReader, so declared before it.
    std::unique_ptr<DumpCheck> dumpCheck;
    // Digests the hidden file while the download writes it and feeds the same bytes to
    // dumpCheck: one reader thread, each byte read once.
    std::unique_ptr<FollowingDigest> digestReader;
    std::optional<DumpVerdict> verdict;
    // The list of downloads was lost with a damaged settings file: the backups the naming rule
    // identifies as the program's own go back into it (OwnBackups.h), oldest first.
    bool downloadListLost = false;
    std::vector<std::filesystem::path> ownBackups;
    // The settings were found damaged at some time, so the newest download may be missing
    // from the list restored from the previous copy.
    bool settingsDamaged = false;
    // The backup was renamed into place but the folder's flush failed: the run failed, the file
    // is there all the same.
    bool installedUnflushed = false;
};

SyncService::SyncService(Settings& settings, HTTPClient& client, Queue& mainQueue, std::unique_ptr<Queue> workQueue,
                         SystemLog& log, const Clock& clock, std::filesystem::path lockDirectory)
    : settings_(settings), client_(client), mainQueue_(mainQueue), workQueue_(workQueue.get()), log_(log),
      clock_(clock), frame_(mainQueue, std::move(workQueue), client, std::move(lockDirectory), FolderLock::Kind::backup,
                            {.readRecord = [this](Run& run) { return readRecord(run); },
                             .proceed = [this](std::shared_ptr<Run> run) { fetchManifest(std::move(run)); },
                             .record =
                                 [this](const Run& run, const SyncOutcome& outcome) {
                                     const std::error_code error = applyOutcome(run, outcome);
                                     recordRun(run, outcome, !error);
                                     return error;
                                 }}) {}

SyncService::~SyncService() = default;

bool SyncService::isRunning() const {
    return frame_.isRunning();
}

void SyncService::setProgressHandler(ProgressHandler handler) {
    progressHandler_ = std::move(handler);
}

void SyncService::setVerdicts(BackupVerdicts& verdicts) {
    verdicts_ = &verdicts;
}

void SyncService::sync(Completion completion) {
    VENDARO_ASSERT_ON(mainQueue_);
    if (frame_.isRunning())
        return; // busy guard: the request is dropped, its completion never called
    auto run = std::make_shared<Run>();
    run->folder = settings_.backupFolder();
    frame_.start(std::move(run), std::move(completion));
}

std::optional<Error> SyncService::readRecord(Run& run) {
    VENDARO_ASSERT_ON(mainQueue_);
    // Read under the lock: after waiting, the record is the one the other run left, so the
    // backup it installed is recognised without reading the file.
    // Settings that could not be read would make the run take the backup folder for the default
    // and the list of downloads for empty.
    if (const std::error_code error = settings_.readError())
        return AppError::settingsUnreadable(SystemError::fromErrorCode(error).description);
    run.previousName = settings_.stringForKey(Settings::Keys::lastBackupFilename);
    run.previousDigest = settings_.stringForKey(Settings::Keys::lastBackupSHA256);
    run.settingsDamaged = settings_.wasEverDamaged(); // after the reads, which find new damage
    run.downloadListLost = run.settingsDamaged && !settings_.stringArrayForKey(Settings::Keys::downloadedFiles);
    return std::nullopt;
}

void SyncService::fetchManifest(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    const Url url = client_.baseURL().appending("backup").appending("manifest.json");
    client_.session().get(url, liveness_.bind([this, run](HttpReply reply) {
        VENDARO_ASSERT_ON(client_.session().callbackQueue());
        // The status decides before the body is looked at.
        if (auto failure = replyStatusFailure(reply))
            return finish(run, SyncOutcome::failed(std::move(*failure)));
        auto manifest = reply.body ? Manifest::decode(*reply.body) : std::nullopt;
        if (!manifest || !validate(*manifest))
            return finish(run, SyncOutcome::failed(AppError::invalidManifest()));
        run->manifest = std::move(*manifest);
        workQueue_->post(liveness_.bind([this, run] { checkLocalCopy(run); }));
    }));
}

void SyncService::checkLocalCopy(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    // Folders created here are the user's alone and durable before a backup is installed in them.
    if (createPrivateDirectories(run->folder))
        return finish(run, SyncOutcome::failed(AppError::folder(run->folder.string())));

    run->destination = run->folder / run->manifest.filename;
    run->digest = asciiLowercase(run->manifest.sha256);
    run->temporaryFile = partialFileFor(run->destination);
    removeStaleTemporaryFiles(run->folder, run->destination);
    if (run->downloadListLost) {
        run->ownBackups = findOwnBackups(run->folder, run->manifest.filename);
        std::erase(run->ownBackups, run->destination); // the run's own outcome places it
    }

    const auto size = fileSize(run->destination);
    if (size && *size == run->manifest.size) {
        // The hourly case: the recorded name and digest match, so the file is not read.
        if (run->previousName == run->manifest.filename && run->previousDigest == run->digest) {
            discardPartial(run->destination);
            return finish(run, SyncOutcome::upToDate(run->manifest));
        }
        auto digest = sha256Hex(run->destination);
        if (digest && digest.value() == run->digest) {
            discardPartial(run->destination);
            return finish(run, SyncOutcome::upToDate(run->manifest));
        }
    }
    // A part kept for this very manifest, young enough, is gone on from; any other goes.
    PartialBinding binding;
    run->resume = keptPart(run->destination, run->manifest, run->digest, clock_.now(), &binding);
    if (run->resume)
        run->partStarted = binding.started;
    else
        discardPartial(run->destination);
    // Nothing is asked for that the disk cannot take: a full disk fails every program on it.
    // The kept part is on the disk already.
    const std::int64_t missing = run->manifest.size - (run->resume ? run->resume->offset : 0);
    if (const SpaceCheck space = checkFreeSpace(run->folder, missing); !space.enough)
        return finish(run, SyncOutcome::failed(
                               AppError::insufficientSpace(run->folder.string(), space.required, space.available)));
    downloadBackup(std::move(run));
}

void SyncService::downloadBackup(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    const Url url = client_.baseURL().appending("backup").appending(run->manifest.filename);
    // The digest is taken from the file on disk as it grows, so that once the transfer is over
    // only its tail is left to read; the check still reads the file, not the network buffers.
    run->dumpCheck = std::make_unique<DumpCheck>();
    DumpCheck& check = *run->dumpCheck;
    run->digestReader = std::make_unique<FollowingDigest>(
        run->temporaryFile, [&check](const unsigned char* data, std::size_t size) { check.consume(data, size); },
        [&check] { check.reset(); });
    // The body goes straight into the hidden file beside the destination, never into memory.
    // A kept part is read by the reader from its start while the rest arrives after it; a
    // transfer cut short leaves what it wrote there for the next run.
    client_.session().resumableDownload(
        url, run->temporaryFile, run->manifest.size, run->resume, liveness_.bind([this, run](HttpReply reply) {
            VENDARO_ASSERT_ON(client_.session().callbackQueue());
            if (reply.fileWritten)
                return workQueue_->post(liveness_.bind([this, run] { installBackup(run); }));
            workQueue_->post(liveness_.bind([this, run, reply = std::move(reply)] { downloadFailed(run, reply); }));
        }),
        progressHandler_);
}

void SyncService::downloadFailed(std::shared_ptr<Run> run, const HttpReply& reply) {
    VENDARO_ASSERT_ON(*workQueue_);
    // The reader lets go of the part before it is bound or removed.
    run->digestReader.reset();
    run->dumpCheck.reset();
    Error error = replyStatusFailure(reply).value_or(AppError::invalidReply());
    std::int64_t kept = 0;
    if (reply.keptBytes > 0) {
        // The binding is written after the bytes it vouches for; a kill before it leaves a part
        // without one, which the next run discards. Going on from the same reply's bytes keeps
        // the time of the first, so that the age limit counts from the first attempt.
        const bool sameBytes =
            run->resume && reply.validator == run->resume->validator && reply.keptBytes >= run->resume->offset;
        const PartialBinding binding{.filename = run->manifest.filename,
                                     .size = run->manifest.size,
                                     .sha256 = run->digest,
                                     .validator = reply.validator,
                                     .started = sameBytes ? run->partStarted : clock_.now()};
        if (writePartialBinding(run->destination, binding))
            discardPartial(run->destination);
        else
            kept = reply.keptBytes;
    } else {
        discardPartial(run->destination);
    }
    // A 206 for other bytes than asked for: the part goes and the download starts over at once.
    if (reply.rangeMismatch && run->resume) {
        run->resume.reset();
        return downloadBackup(std::move(run));
    }
    // A write the disk refused, most likely because something filled it meanwhile (the part of
    // such a write is gone): when the folder now lacks room for what is missing, the user reads
    // that, with the figures, as from the check before the download.
    if (const auto* system = std::get_if<SystemError>(&error);
        system && system->domain == SystemError::urlDomain && system->code == urlError::cannotWriteToFile) {
        if (const SpaceCheck space = checkFreeSpace(run->folder, run->manifest.size - kept); !space.enough)
            error = AppError::insufficientSpace(run->folder.string(), space.required, space.available);
    }
    finish(std::move(run), SyncOutcome::failed(std::move(error)));
}

void SyncService::installBackup(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    const auto fail = [&](Error error) {
        // A part whose whole does not check out is no start to go on from either.
        discardPartial(run->destination);
        finish(run, SyncOutcome::failed(std::move(error)));
    };
    auto checked = checkDownload(run->temporaryFile, run->manifest.size, run->digest, *run->digestReader);
    // The reader is joined: dumpCheck is this thread's now.
    run->digestReader.reset();
    if (!checked)
        return fail(checked.error());
    // Installed whatever the test finds: it is what the server published, and another download
    // would bring the same. The digest's check succeeded, so the test has seen the whole file;
    // a file it could not read would have failed that check and so stays "not tested".
    run->verdict = run->dumpCheck->finish();
    run->dumpCheck.reset();
    // From here on relative to the folder as opened, and never through a link someone put at
    // the hidden name: that fails the install instead of installing the link.
    const UniqueFd folder = openDirectory(run->folder);
    if (!folder.valid())
        return fail(SystemError::posix(errno));
    const std::string temporaryName = run->temporaryFile.filename().native();
    {
        const UniqueFd file(::openat(folder.get(), temporaryName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid())
            return fail(SystemError::posix(errno));
        // A dump of the customers' data: the user's alone, whatever mode the download had.
        if (::fchmod(file.get(), 0600) != 0)
            return fail(SystemError::posix(errno));
        if (auto created = parseInternetDateTime(run->manifest.created))
            setModificationTime(file.get(), *created); // a failure keeps the download's time
        // The file must be on disk before its name is: after a power loss the destination is
        // the old backup or the complete new one.
        if (::fsync(file.get()) != 0)
            return fail(SystemError::posix(errno));
    }
    // rename replaces an earlier file in one step, so there is no moment without a backup; a
    // link at the destination is replaced, not followed. Something that is not a file there
    // (a folder) makes it fail and stays.
    if (::renameat(folder.get(), temporaryName.c_str(), folder.get(), run->manifest.filename.c_str()) != 0)
        return fail(SystemError::posix(errno));
    removeRegularFileAt(folder.get(), partialBindingFor(run->destination).filename().string());
    // Installed, but its name may not survive a power cut when the folder cannot be flushed
    // (an I/O error of the disk, worth knowing): the run fails and says why. The file stays and
    // goes into the rotation; the next run finds it intact and records it.
    if (::fsync(folder.get()) != 0) {
        const int error = errno;
        run->installedUnflushed = true;
        return finish(run, SyncOutcome::failed(SystemError::posix(error)));
    }
    finish(run, SyncOutcome::downloaded(run->manifest, run->destination, run->verdict));
}

void SyncService::finish(std::shared_ptr<Run> run, SyncOutcome outcome) {
    // A failed download's file is gone from the folder; the reader's descriptor must not keep
    // its space taken until the run is over. The reader first: it feeds dumpCheck.
    run->digestReader.reset();
    run->dumpCheck.reset();
    Frame::finish(std::move(run), std::move(outcome));
}

std::error_code SyncService::applyOutcome(const Run& run, const SyncOutcome& outcome) {
    VENDARO_ASSERT_ON(mainQueue_);
    // One write: the record of the backup never names the new file with the old digest.
    return settings_.writeTogether([&] {
        settings_.setLastCheck(clock_.now());
        switch (outcome.kind()) {
        case SyncOutcome::Kind::upToDate:
            recordBackup(outcome.manifest());
            settings_.setObject(Settings::Keys::lastError, std::nullopt);
            settings_.setObject(Settings::Keys::lastErrorKind, std::nullopt);
            takeBackOwnBackups(run);
            // After damage the list restored from the previous copy may lack the newest
            // download: the server's backup, byte for byte, goes back into the rotation. Else a
            // file found in place stays out of it (the user may have put it there).
            if (run.settingsDamaged && !isListed(run.destination))
                rememberDownload(run.destination);
            break;
        case SyncOutcome::Kind::downloaded:
            recordBackup(outcome.manifest());
            settings_.setObject(Settings::Keys::lastError, std::nullopt);
            settings_.setObject(Settings::Keys::lastErrorKind, std::nullopt);
            takeBackOwnBackups(run);
            recordVerdict(outcome);
            rememberDownload(outcome.location());
            logDownload(outcome);
            break;
        case SyncOutcome::Kind::failed:
            // The record of the installed backup and the download list stay as they are.
            settings_.setObject(Settings::Keys::lastError, userMessage(outcome.error()));
            settings_.setObject(Settings::Keys::lastErrorKind, errorKind(outcome.error()));
            log_.writeAt(SystemLog::Priority::error,
                         kLogPrefix + ("sync failed: " + debugDescription(outcome.error())));
            // Listed, so that the rotation removes it in time; nothing is deleted on a failure.
            if (run.installedUnflushed && !isListed(run.destination)) {
                auto list = settings_.stringArrayForKey(Settings::Keys::downloadedFiles).value_or(StringList{});
                list.push_back(run.destination.string());
                settings_.setObject(Settings::Keys::downloadedFiles, list);
            }
            break;
        }
    });
}

void SyncService::recordRun(const Run& run, const SyncOutcome& outcome, bool recorded) {
    if (!runs_)
        return;
    // Results the settings did not take make a failed run, as the menu counts it.
    if (outcome.kind() == SyncOutcome::Kind::failed || !recorded)
        runs_->recordFailure(clock_.now());
    else
        runs_->recordSuccess(clock_.now(), run.destination, outcome.manifest().size);
}

// A damaged backup is the one thing about a download that monitoring must hear of.
void SyncService::logDownload(const SyncOutcome& outcome) {
    if (outcome.isDamaged())
        log_.writeAt(SystemLog::Priority::warning, kLogPrefix + ("backup damaged: " + outcome.location().string() +
                                                                 ": " + verdictText(*outcome.verdict())));
    else
        log_.writeAt(SystemLog::Priority::info, kLogPrefix + ("backup downloaded: " + outcome.location().string()));
}

void SyncService::recordBackup(const Manifest& manifest) {
    settings_.setObject(Settings::Keys::lastBackupFilename, manifest.filename);
    settings_.setObject(Settings::Keys::lastBackupSHA256, asciiLowercase(manifest.sha256));
    settings_.setLastBackupCreated(parseInternetDateTime(manifest.created).value_or(clock_.now()));
}

bool SyncService::isListed(const std::filesystem::path& location) {
    const auto list = settings_.stringArrayForKey(Settings::Keys::downloadedFiles).value_or(StringList{});
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& entry) { return textEquals(entry, location.string()); });
}

void SyncService::takeBackOwnBackups(const Run& run) {
    // A list stored by another run meanwhile is the better one.
    if (run.ownBackups.empty() || settings_.stringArrayForKey(Settings::Keys::downloadedFiles))
        return;
    StringList list;
    for (const auto& path : run.ownBackups)
        list.push_back(path.string());
    settings_.setObject(Settings::Keys::downloadedFiles, list);
}

void SyncService::recordVerdict(const SyncOutcome& outcome) {
    if (!verdicts_)
        return;
    if (!outcome.verdict()) {
        verdicts_->forget(outcome.location()); // a verdict of an earlier file by that name
        return;
    }
    verdicts_->record({.backup = outcome.location(),
                       .verdict = *outcome.verdict(),
                       .created = parseInternetDateTime(outcome.manifest().created).value_or(clock_.now())});
}

void SyncService::rememberDownload(const std::filesystem::path& location) {
    auto list = settings_.stringArrayForKey(Settings::Keys::downloadedFiles).value_or(StringList{});
    std::erase_if(list, [&](const std::string& entry) { return textEquals(entry, location.string()); });
    list.push_back(location.string());
    // Beside the newest seven, the newest download that passed its test: nights of damaged
    // dumps must not rotate the last good backup away.
    std::optional<std::string> lastGood;
    if (verdicts_) {
        for (auto entry = list.rbegin(); entry != list.rend() && !lastGood; ++entry)
            if (auto found = verdicts_->find(*entry); found && found->verdict.readable())
                lastGood = *entry;
    }
    const std::size_t firstOfNewest = list.size() > kKeptDownloads ? list.size() - kKeptDownloads : 0;
    StringList kept;
    for (std::size_t index = 0; index < list.size(); ++index) {
        if (index >= firstOfNewest || list[index] == lastGood) {
            kept.push_back(list[index]);
            continue;
        }
        // Only ever a file of its own: an entry naming a folder or a link is dropped untouched.
        removeRegularFile(list[index]);
        if (verdicts_)
            verdicts_->forget(list[index]);
    }
    list = std::move(kept);
    settings_.setObject(Settings::Keys::downloadedFiles, list);
}

} // namespace vendaro
