#pragma once

#include <string>
#include <vector>

namespace vendaro {

// Deleting the files of a set that has dropped out of the newest thirty. A set folder loses its
// files one by one, and a program killed part-way must not leave a visible folder that looks
// like a set but lacks some of its files, with no record left to finish it by. So the folder
// first leaves the view in one step (renamed to ".<name>.evicted"), the list of the files to
// delete goes into it, and only then do the files go; the next run finishes what a kill left.
//
// Only the listed plain names are deleted, one regular file each (never a link, never a tree).
// A folder with nothing else left goes (a Finder ".DS_Store" with it); one that holds files of
// the user's comes back under its own name with them.

enum class EvictionResult {
    done,    // deleted, or nothing at the name
    foreign, // a symbolic link at the name: someone else's, nothing deleted through it
};

// Deletes `files` from the set folder `setName` in the folder open as `folder`, after finishing
// what interrupted evictions left there.
EvictionResult evictSetFolder(int folder, const std::string& setName, const std::vector<std::string>& files);

// Finishes every ".<name>.evicted" directory (<name> a set folder's name, "YYYY-MM-DD_hhmm…")
// in the folder open as `folder`: the files its list
// names are deleted, then it goes when empty, else returns as <name>. Without a list (the kill
// came before it was written) nothing is deleted and the folder returns whole.
void finishInterruptedEvictions(int folder);

} // namespace vendaro
