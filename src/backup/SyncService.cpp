#include "backup/SyncService.h"

#include "backup/BackupVerdicts.h"
#include "backup/DumpCheck.h"
#include "backup/OwnBackups.h"
#include "backup/RunHistory.h"
#include "base/FileOps.h"
#include "base/ProductIdentity.h"
#include "base/TextEquality.h"
#include "net/FileChecks.h"
#include "net/FollowingDigest.h"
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

std::filesystem::path temporaryFileFor(const std::filesystem::path& destination) {
    return destination.parent_path() / ("." + destination.filename().string() + ".download");
}

// A download interrupted by the end of the process leaves its hidden file behind. A run checks
// the folder only while it holds the folder's lock, so no other download into it is under way
// and every such file is a leftover. Only names that this service can have written are touched.
bool isTemporaryFileName(std::string_view name) {
    constexpr std::string_view suffix = ".sql.gz.download";
    if (name.size() <= suffix.size() + 1 || name[0] != '.' || !name.ends_with(suffix))
        return false;
    const std::string_view backupName = name.substr(1, name.size() - 1 - std::string_view(".download").size());
    const auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    };
    return backupName[0] != '.' && backupName[0] != '_' && backupName[0] != '-' &&
           std::all_of(backupName.begin(), backupName.end(), allowed);
}

void removeStaleTemporaryFiles(const std::filesystem::path& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (isTemporaryFileName(entry.path().filename().string()))
            removeRegularFile(entry.path()); // a file only: a link of that name is not ours
    }
}

} // namespace

// The context of one run; each step adds what it learns and hands the whole on.
struct SyncService::Run {
    Completion completion;
    std::filesystem::path folder;
    std::optional<std::string> previousName;
    std::optional<std::string> previousDigest;
    Manifest manifest;
    std::filesystem::path destination;
    std::string digest; // the manifest's, lower case
    std::filesystem::path temporaryFile;
    // Tests the gzip stream of the hidden file; fed by digestReader, so declared before it.
    std::unique_ptr<DumpCheck> dumpCheck;
    // Digests the hidden file while the download writes it and feeds the same bytes to
    // dumpCheck: one reader thread, each byte read once.
    std::unique_ptr<FollowingDigest> digestReader;
    std::optional<DumpVerdict> verdict;
    FolderLock lock;
    // The list of downloads was lost with a damaged settings file: the backups the naming rule
    // identifies as the program's own go back into it (OwnBackups.h), oldest first.
    bool downloadListLost = false;
    std::vector<std::filesystem::path> ownBackups;
    // The settings were found damaged at some time, so the newest download may be missing
    // from the list restored from the previous copy.
    bool settingsDamaged = false;
};

SyncService::SyncService(Settings& settings, HTTPClient& client, Queue& mainQueue, std::unique_ptr<Queue> workQueue,
                         SystemLog& log, const Clock& clock, std::filesystem::path lockDirectory)
    : settings_(settings), client_(client), mainQueue_(mainQueue), workQueue_(std::move(workQueue)), log_(log),
      clock_(clock), lockDirectory_(std::move(lockDirectory)) {}

SyncService::~SyncService() = default;

bool SyncService::isRunning() const {
    VENDARO_ASSERT_ON(mainQueue_);
    return isRunning_;
}

void SyncService::setProgressHandler(ProgressHandler handler) {
    progressHandler_ = std::move(handler);
}

void SyncService::setVerdicts(BackupVerdicts& verdicts) {
    verdicts_ = &verdicts;
}

void SyncService::sync(Completion completion) {
    VENDARO_ASSERT_ON(mainQueue_);
    if (isRunning_)
        return; // busy guard: the request is dropped, its completion never called
    isRunning_ = true;
    auto run = std::make_shared<Run>();
    run->completion = std::move(completion);
    run->folder = settings_.backupFolder();
    workQueue_->post([this, run] { lockFolder(run); });
}

void SyncService::lockFolder(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    // Waits while another run on this folder is under way; only this work queue blocks.
    run->lock = FolderLock::acquire(lockDirectory_, run->folder, FolderLock::Kind::backup, lockWaitHandler_);
    mainQueue_.post([this, run] { readRecord(run); });
}

void SyncService::readRecord(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(mainQueue_);
    // Read under the lock: after waiting, the record is the one the other run left, so the
    // backup it installed is recognised without reading the file.
    run->previousName = settings_.stringForKey(Settings::Keys::lastBackupFilename);
    run->previousDigest = settings_.stringForKey(Settings::Keys::lastBackupSHA256);
    run->settingsDamaged = settings_.wasEverDamaged(); // after the reads, which find new damage
    run->downloadListLost = run->settingsDamaged && !settings_.stringArrayForKey(Settings::Keys::downloadedFiles);
    workQueue_->post([this, run] { checkIdentity(run); });
}

void SyncService::checkIdentity(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    // Only whether there is one matters: the session looks it up again for the handshake.
    if (auto identity = client_.clientIdentity(); !identity) {
        finish(std::move(run), SyncOutcome::failed(identity.error()));
        return;
    }
    fetchManifest(std::move(run));
}

void SyncService::fetchManifest(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    const Url url = client_.baseURL().appending("backup").appending("manifest.json");
    client_.session().get(url, [this, run](HttpReply reply) {
        VENDARO_ASSERT_ON(client_.session().callbackQueue());
        // The status decides before the body is looked at.
        if (auto failure = replyStatusFailure(reply))
            return finish(run, SyncOutcome::failed(std::move(*failure)));
        auto manifest = reply.body ? Manifest::decode(*reply.body) : std::nullopt;
        if (!manifest || !validate(*manifest))
            return finish(run, SyncOutcome::failed(AppError::invalidManifest()));
        run->manifest = std::move(*manifest);
        workQueue_->post([this, run] { checkLocalCopy(run); });
    });
}

void SyncService::checkLocalCopy(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    // Folders created here are the user's alone and durable before a backup is installed in them.
    if (createPrivateDirectories(run->folder))
        return finish(run, SyncOutcome::failed(AppError::folder(run->folder.string())));

    run->destination = run->folder / run->manifest.filename;
    run->digest = asciiLowercase(run->manifest.sha256);
    run->temporaryFile = temporaryFileFor(run->destination);
    removeStaleTemporaryFiles(run->folder);
    if (run->downloadListLost) {
        run->ownBackups = findOwnBackups(run->folder, run->manifest.filename);
        std::erase(run->ownBackups, run->destination); // the run's own outcome places it
    }

    const auto size = fileSize(run->destination);
    if (size && *size == run->manifest.size) {
        // The hourly case: the recorded name and digest match, so the file is not read.
        if (run->previousName == run->manifest.filename && run->previousDigest == run->digest)
            return finish(run, SyncOutcome::upToDate(run->manifest));
        auto digest = sha256Hex(run->destination);
        if (digest && digest.value() == run->digest)
            return finish(run, SyncOutcome::upToDate(run->manifest));
    }
    // Nothing is asked for that the disk cannot take: a full disk fails every program on it.
    if (const SpaceCheck space = checkFreeSpace(run->folder, run->manifest.size); !space.enough)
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
    // The body goes straight into the hidden file beside the destination, never into memory;
    // the session leaves nothing there unless a complete 200 reply arrived.
    client_.session().download(
        url, run->temporaryFile, run->manifest.size,
        [this, run](HttpReply reply) {
            VENDARO_ASSERT_ON(client_.session().callbackQueue());
            if (auto failure = replyStatusFailure(reply))
                return finish(run, SyncOutcome::failed(std::move(*failure)));
            if (!reply.fileWritten)
                return finish(run, SyncOutcome::failed(AppError::http(0)));
            workQueue_->post([this, run] { installBackup(run); });
        },
        progressHandler_);
}

void SyncService::installBackup(std::shared_ptr<Run> run) {
    VENDARO_ASSERT_ON(*workQueue_);
    const auto fail = [&](Error error) {
        removeQuietly(run->temporaryFile);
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
    ::fsync(folder.get());
    finish(run, SyncOutcome::downloaded(run->manifest, run->destination, run->verdict));
}

void SyncService::finish(std::shared_ptr<Run> run, SyncOutcome outcome) {
    // A failed download's file is gone from the folder; the reader's descriptor must not keep
    // its space taken until the run is over. The reader first: it feeds dumpCheck.
    run->digestReader.reset();
    run->dumpCheck.reset();
    mainQueue_.post([this, run, outcome = std::move(outcome)]() mutable {
        // The outcome says when its results could not be stored: the menu and the next run
        // will not know of them.
        if (const std::error_code error = applyOutcome(*run, outcome))
            outcome.setRecordFailure(SystemError::fromErrorCode(error));
        recordRun(*run, outcome);
        run->lock.release(); // only now: a run waiting for the folder reads these results
        isRunning_ = false;
        run->completion(outcome);
    });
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
            takeBackOwnBackups(run);
            recordVerdict(outcome);
            rememberDownload(outcome.location());
            logDownload(outcome);
            break;
        case SyncOutcome::Kind::failed:
            // The record of the installed backup and the download list stay as they are.
            settings_.setObject(Settings::Keys::lastError, userMessage(outcome.error()));
            log_.writeAt(SystemLog::Priority::error,
                         kLogPrefix + ("sync failed: " + debugDescription(outcome.error())));
            break;
        }
    });
}

void SyncService::recordRun(const Run& run, const SyncOutcome& outcome) {
    if (!runs_)
        return;
    // Results the settings did not take make a failed run, as the menu counts it.
    if (outcome.kind() == SyncOutcome::Kind::failed || outcome.recordFailure())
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
