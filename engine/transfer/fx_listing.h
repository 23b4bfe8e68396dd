#pragma once
// Item 0 of every offer is its listing: every file, folder and picture the offer holds, with sizes
// and times, in item order. The offering side builds it on the first request; the pulling side
// reads it entry by entry. Also here: the checked way of opening a path (every component opened
// from the offered root down, refusing links and dot names), and the name rules for saving.
//
// Wire form (little-endian): u32 count, then per entry kind u8, size u64, time u64 (ms since 1970),
// u16 name length m (1..1023), m bytes of name ('/'-joined components).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvx {

struct OfferSource;
struct ListedItem;

constexpr size_t kFxMaxName = 1023;
constexpr size_t kFxMaxListed = 200'000;
constexpr int kFxMaxDepth = 64;

struct ListingEntry {
  uint32_t kind = 0;
  uint64_t size = 0;
  uint64_t time = 0;
  char name[kFxMaxName + 1] = {};
};

// 1 with the next entry, 0 at the end, -1 malformed (position unchanged).
int fx_next_listing_entry(const uint8_t* bytes, size_t length, size_t* position, ListingEntry* entry);
// The wire form of the entries.
std::vector<uint8_t> fx_listing_bytes(const std::vector<ListedItem>& listed);
// A listing built from an offer's sources: its entries, wire form, total and state.
struct BuiltListing {
  std::vector<ListedItem> listed;
  std::vector<uint8_t> bytes;
  uint64_t total = 0;
  uint32_t state = 0;  // 2 built, all bits set when it failed
};
// Builds the listing of the sources (worker thread, no lock: the offer is pinned by its busy count
// and only the worker touches the sources' pictures). Pictures are made here when not made yet.
BuiltListing fx_build_listing(std::vector<OfferSource>& sources, bool checked);

// Opens path (a file or folder at or below root) checking every component from root down; an
// open descriptor or -1.
int fx_open_checked(const std::string& path, const std::string& root);
// 0 file, 1 folder, 2 link, -1 anything else or unreadable. Size, time (ms), device and inode out.
int fx_stat_path(const std::string& path, uint64_t* size, uint64_t* time_ms, uint64_t* dev, uint64_t* ino);
// Sorted names of a folder (by path, all but "." and ".."; through a descriptor, none starting with
// '.'); false when it cannot be listed.
bool fx_list_dir(const std::string& path, std::vector<std::string>* names);
bool fx_list_dir_checked(int fd, std::vector<std::string>* names);
// Joins with '/', adding none when the base already ends with one.
std::string fx_join(const std::string& base, const std::string& name);
// ms since 1970 of a modification time; 0 before 1970.
uint64_t fx_time_ms(int64_t seconds, int64_t nanoseconds);
bool fx_utf8_valid(const std::string& text);

// Makes one received name component valid on every system we save to, in place.
void fx_sanitize_name(std::string& name);

}  // namespace kvx
