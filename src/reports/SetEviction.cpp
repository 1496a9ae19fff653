#include "reports/SetEviction.h"

#include "base/FileOps.h"
#include "reports/OwnReportSets.h"
#include "reports/SetFolderNames.h"

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace vendaro {

namespace {

constexpr std::string_view kEvictedSuffix = ".evicted";
// The names to delete, each ended by a NUL, the one byte no file name holds.
const std::string kListName = ".vendaro-evicted-files";
// writeFileAtomically's draft of the list: "." + the list's name + ".XXXXXX".
const std::string kListDraftPrefix = "." + kListName + ".";
const std::string kFinderFile = ".DS_Store";

std::string hiddenName(const std::string& setName) {
    return "." + setName + std::string(kEvictedSuffix);
}

// The set folder's own name for a hidden name this program gives, none for any other name: only
// folders named as the program names set folders are ever hidden, so that a hidden folder of
// the user's is never taken for one.
std::optional<std::string> setNameOf(std::string_view hidden) {
    if (!hidden.starts_with('.') || !hidden.ends_with(kEvictedSuffix))
        return std::nullopt;
    std::string name(hidden.substr(1, hidden.size() - 1 - kEvictedSuffix.size()));
    if (!isPlainName(name) || !setOfFolderName(name))
        return std::nullopt;
    return name;
}

std::string encodeList(const std::vector<std::string>& files) {
    std::string list;
    for (const std::string& name : files) {
        if (!isPlainName(name))
            continue;
        list += name;
        list += '\0';
    }
    return list;
}

// A last name without its NUL is a torn write and is left out.
std::vector<std::string> decodeList(std::string_view list) {
    std::vector<std::string> names;
    for (std::size_t start = 0, end = 0; (end = list.find('\0', start)) != std::string_view::npos; start = end + 1)
        names.emplace_back(list.substr(start, end - start));
    return names;
}

void removeListed(int set, const std::vector<std::string>& files) {
    for (const std::string& file : files)
        if (isPlainName(file))
            removeRegularFileAt(set, file);
}

// Removes the folder open as `set` (at `name` in `folder`) when nothing but ".DS_Store" is left
// in it (rmdir never removes more). True when it is gone.
bool removeWhenEmpty(int folder, const std::string& name, int set) {
    // A listing that fails counts as empty; rmdir still refuses a folder that is not.
    const std::vector<std::string> left = entryNamesAt(set);
    if (!std::all_of(left.begin(), left.end(), [](const std::string& entry) { return entry == kFinderFile; }))
        return false;
    removeRegularFileAt(set, kFinderFile);
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
}

// The end of an eviction, also of one a kill interrupted: the listed files go, then the list
// (a kill in between finds the files gone and the list still there), and the folder either
// goes or, holding files of the user's, returns under its own name.
void finishHidden(int folder, const std::string& hidden, int set, const std::string& setName,
                  const std::vector<std::string>& files) {
    removeListed(set, files);
    for (const std::string& entry : entryNamesAt(set))
        if (entry == kListName || entry.starts_with(kListDraftPrefix))
            removeRegularFileAt(set, entry);
    if (removeWhenEmpty(folder, hidden, set))
        return;
    // Should a new folder have taken the name meanwhile, this one stays hidden and the next run
    // tries again; nothing of the user's is lost either way.
    ::renameat2(folder, hidden.c_str(), folder, setName.c_str(), RENAME_NOREPLACE);
}

} // namespace

EvictionResult evictSetFolder(int folder, const std::string& setName, const std::vector<std::string>& files) {
    finishInterruptedEvictions(folder);
    const UniqueFd set = openDirectoryAt(folder, setName);
    if (!set.valid())
        return isSymlinkAt(folder, setName) ? EvictionResult::foreign : EvictionResult::done;

    // Out of view in one step, and durably so before the first file goes. Where that cannot be
    // done (a folder of a hand-edited record not named as set folders are, a folder swapped in
    // between), the files go where they are.
    const std::string hidden = hiddenName(setName);
    const bool hiddenNow =
        setNameOf(hidden) && ::renameat2(folder, setName.c_str(), folder, hidden.c_str(), RENAME_NOREPLACE) == 0;
    if (!hiddenNow || !namesOpenFile(folder, hidden, set.get())) {
        if (hiddenNow) // what was renamed is not the folder opened: it goes back
            ::renameat2(folder, hidden.c_str(), folder, setName.c_str(), RENAME_NOREPLACE);
        removeListed(set.get(), files);
        removeWhenEmpty(folder, setName, set.get());
        return EvictionResult::done;
    }
    ::fsync(folder);
    // Without its list (a full disk) a kill before the end brings the folder back whole.
    if (!writeFileAtomically(pathThrough(set.get(), kListName), encodeList(files)))
        ::fsync(set.get());
    finishHidden(folder, hidden, set.get(), setName, files);
    return EvictionResult::done;
}

void finishInterruptedEvictions(int folder) {
    for (const std::string& entry : entryNamesAt(folder)) {
        const auto setName = setNameOf(entry);
        if (!setName)
            continue;
        const UniqueFd set = openDirectoryAt(folder, entry); // a link of that name is left alone
        if (!set.valid())
            continue;
        const auto list = readWholeFile(pathThrough(set.get(), kListName));
        finishHidden(folder, entry, set.get(), *setName, list ? decodeList(*list) : std::vector<std::string>{});
    }
}

} // namespace vendaro
