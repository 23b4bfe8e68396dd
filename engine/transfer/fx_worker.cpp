// The offering side: the worker thread that serves queued requests by reading the listing, a
// picture or a file into memory, and the cutting of queued chunks into records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "fx_state.h"
#include "korvex/log.h"
#include "korvex/wire_bytes.h"

namespace kvx {
namespace {

constexpr uint64_t kLowWater = 131'072;

uint64_t queue_limit(double rate) {
  const double limit = rate / 8 * 0.25;
  return static_cast<uint64_t>(std::clamp(limit, 262'144.0, 8'388'608.0));
}

// The worker's own file handle, kept while consecutive requests ask for the same item.
struct CachedFile {
  int fd = -1;
  uint32_t offer = 0;
  uint32_t item = 0;
  void close_it() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Served {
  uint32_t code = 0;
  uint64_t size = 0;  // S
  uint64_t start = 0;
  std::vector<uint8_t> block;
};

// Opens the listed file and checks it is still the one listed: the same file (device and inode, so a
// path swapped for a link or another file after listing serves nothing), not shorter, and with the
// same time when it has the same size.
uint32_t open_listed(const LocalOffer& o, const ListedItem& entry, int* fd_out) {
  int fd = o.checked ? fx_open_checked(entry.path, o.sources[entry.source].path)
                     : (fx_utf8_valid(entry.path)
                            ? ::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)
                            : -1);
  if (fd < 0) return errno == ELOOP ? kFxChanged : kFxNotRead;  // swapped for a link since listed
  struct stat st {};
  const bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == entry.dev && st.st_ino == entry.ino;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!same || size < entry.size ||
      (size == entry.size && fx_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) != entry.mtime_ms)) {
    ::close(fd);
    return kFxChanged;
  }
  *fd_out = fd;
  return 0;
}

uint32_t read_file(const LocalOffer& o, const ListedItem& entry, uint32_t item, CachedFile& cache, uint64_t start,
                   uint8_t* out, uint64_t len) {
  if (o.checked || cache.fd < 0 || cache.offer != o.number || cache.item != item) {
    cache.close_it();
    int fd = -1;
    if (const uint32_t code = open_listed(o, entry, &fd)) return code;
    cache.fd = fd;
    cache.offer = o.number;
    cache.item = item;
  }
  uint64_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(cache.fd, out + done, len - done, static_cast<off_t>(start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      cache.close_it();
      return kFxNotRead;
    }
    if (n == 0) {
      cache.close_it();
      return kFxChanged;
    }
    done += static_cast<uint64_t>(n);
  }
  if (o.checked) cache.close_it();
  return 0;
}

// Reads what the request asks for, outside the lock (the offer is pinned).
Served serve(LocalOffer& o, const TransferRequest& req, CachedFile& cache) {
  Served s;
  s.code = kFxNotRead;
  if (o.listing_state != kFxListingBuilt) return s;
  const uint8_t* memory = nullptr;
  const ListedItem* file = nullptr;
  if (req.item == 0) {
    memory = o.listing.data();
    s.size = o.listing.size();
  } else if (req.item <= o.listed.size()) {
    const ListedItem& entry = o.listed[req.item - 1];
    if (entry.kind == kFxItemPicture) {
      const std::vector<uint8_t>& pic = o.sources[entry.source].picture;
      memory = pic.data();
      s.size = pic.size();
    } else if (entry.kind == kFxItemFile) {
      file = &entry;
      s.size = entry.size;
    }
  } else {
    s.code = kFxNoItem;
    return s;
  }
  s.code = 0;
  s.start = std::min(req.start, s.size);
  const uint64_t end = std::min(req.end, s.size);
  if (s.start >= end) return s;
  try {
    s.block.resize(end - s.start);
  } catch (const std::bad_alloc&) {
    s.code = kFxNotRead;
    return s;
  }
  if (memory) {
    std::copy(memory + s.start, memory + end, s.block.begin());
  } else if (file) {
    s.code = read_file(o, *file, req.item, cache, s.start, s.block.data(), s.block.size());
  }
  if (s.code) s.block = {};
  return s;
}

const char* code_text(uint32_t code) {
  return code == kFxChanged ? "it changed" : code == kFxNotRead ? "not read" : "no such";
}

}  // namespace

void fx_queue_item_end(FxEngine* fx, uint32_t offer, uint32_t item, uint32_t code) {
  TransferChunk end;
  end.offer = offer;
  end.item = item;
  end.code = code;
  fx->chunks.push_back(std::move(end));
}

void fx_worker_main(FxEngine* fx) {
  CachedFile cache;
  bool io_on = false;  // io_access(1) answered yes and (0) is still owed
  bool io_asked = false;
  bool io_ok = true;
  FxLock lk(fx->lock);
  const auto end_spell = [&] {
    cache.close_it();
    if (io_asked) {
      io_asked = false;
      if (io_on && fx->io_access) {
        lk.unlock();
        fx->io_access(fx->io_user, 0);
        lk.lock();
      }
      io_on = false;
    }
  };
  while (!fx->stopping) {
    if (fx->requests.empty()) {
      end_spell();
      if (fx->requests.empty() && !fx->stopping) fx->worker_wake.wait_for(lk, std::chrono::milliseconds(1000));
      continue;
    }
    // Bytes asked for again may pass a full queue, by at most one request's worth.
    const uint64_t limit = queue_limit(fx->rate.rate) + (fx->requests.front().repair ? kFxMaxRequestBytes : 0);
    if (fx->queued_bytes >= limit) {
      fx->worker_wake.wait_for(lk, std::chrono::milliseconds(1000));
      continue;
    }
    const TransferRequest req = fx->requests.front();
    fx->requests.pop_front();
    LocalOffer* o = fx_live_offer(fx, req.offer);
    if (!o || !fx_kinds_allowed(o->kinds, fx->allowed)) {
      fx_queue_item_end(fx, req.offer, req.item, kFxNoOffer);
      fx_wake(fx);
      continue;
    }
    o->busy++;
    fx->trace.worker_busy = true;
    const bool build = o->listing_state == 0;
    lk.unlock();

    if (!io_asked) {
      io_asked = true;
      io_ok = !fx->io_access || fx->io_access(fx->io_user, 1) == 0;
      io_on = io_ok;
    }
    Served served;
    served.code = kFxNotRead;
    if (io_ok) {
      if (build) {
        BuiltListing built = fx_build_listing(o->sources, o->checked != 0);
        lk.lock();
        o->listed = std::move(built.listed);
        o->listing = std::move(built.bytes);
        o->total = built.total;
        o->listing_state = built.state;
        lk.unlock();
      }
      served = serve(*o, req, cache);
    }

    lk.lock();
    fx->trace.worker_busy = false;
    o->busy--;
    if (o->withdrawn) {
      if (o->busy == 0) {
        for (LocalOffer*& slot : fx->local_offers)
          if (slot == o) slot = nullptr;
        lk.unlock();
        fx_free_offer(o);
        lk.lock();
      }
    } else if (!fx->session_up || !fx_kinds_allowed(o->kinds, fx->allowed)) {
      // dropped silently: the pulling side hears of it through the session or the mask
    } else if (served.code) {
      fx_queue_item_end(fx, req.offer, req.item, served.code);
      if (served.code != kFxNoItem)
        log_print("fx", "item %u of an offer could not be given (%s)", req.item, code_text(served.code));
    } else {
      TransferChunk c;
      c.offer = req.offer;
      c.item = req.item;
      c.offset = served.start;
      c.last = served.start + served.block.size() >= served.size ? 1 : 0;
      c.data = std::move(served.block);
      c.repair = req.repair;
      fx->queued_bytes += c.data.size();
      if (c.repair) {
        // Behind the chunk being cut and the repairs before it.
        auto at = fx->chunks.begin();
        while (at != fx->chunks.end() && (at->repair || at->sent > 0)) ++at;
        fx->chunks.insert(at, std::move(c));
      } else {
        fx->chunks.push_back(std::move(c));
      }
    }
    fx_wake(fx);
  }
  end_spell();
}

uint64_t fx_queued_bytes(FxEngine* fx) {
  if (!fx) return 0;
  FxLock lk(fx->lock);
  return fx->queued_bytes;
}

size_t fx_next_record(FxEngine* fx, uint8_t* out, size_t room) {
  if (!fx || !out) return 0;
  FxLock lk(fx->lock);
  if (fx->chunks.empty() || room <= 20) return 0;
  TransferChunk& c = fx->chunks.front();
  size_t len = 0;
  if (c.code) {
    out[0] = kFxRecItemEnd;
    put_u16(out + 1, 9);
    put_u32(out + 3, c.offer);
    put_u32(out + 7, c.item);
    out[11] = static_cast<uint8_t>(c.code);
    len = 12;
    fx->chunks.pop_front();
  } else {
    const uint64_t before = c.sent;
    const uint64_t n = std::min<uint64_t>({c.data.size() - c.sent, kFxDataPayload, room - 20});
    out[0] = kFxRecData;
    put_u16(out + 1, static_cast<uint16_t>(n + kFxDataHeader));
    put_u32(out + 3, c.offer);
    put_u32(out + 7, c.item);
    put_u64(out + 11, c.offset + c.sent);
    out[19] = c.last && c.sent + n == c.data.size() ? 1 : 0;
    std::copy_n(c.data.data() + c.sent, n, out + 20);
    c.sent += n;
    fx->bytes_sent += n;
    fx->queued_bytes -= n;
    if (c.item != 0) {
      LocalOffer* o = fx_live_offer(fx, c.offer);
      if (o && o->listing_state == kFxListingBuilt && o->listed.size() >= c.item)
        o->sent += fx_sent_ranges_add(o->listed[c.item - 1].sent, c.offset + before, c.offset + c.sent);
    }
    len = n + 20;
    if (c.sent == c.data.size()) fx->chunks.pop_front();
  }
  if (fx->queued_bytes < kLowWater || fx->queued_bytes < fx->rate.rate * 0.125 * 0.125) fx->worker_wake.notify_all();
  return len;
}

uint64_t fx_sent_ranges_add(SentRanges& s, uint64_t start, uint64_t end) {
  start = std::max(start, s.contiguous);
  if (start >= end) return 0;
  uint64_t overlap = 0;
  auto& r = s.ranges;
  auto first = std::lower_bound(r.begin(), r.end(), start,
                                [](const std::pair<uint64_t, uint64_t>& x, uint64_t v) { return x.second < v; });
  auto last = first;
  uint64_t lo = start, hi = end;
  while (last != r.end() && last->first <= end) {
    overlap += std::min(end, last->second) - std::max(start, std::min(last->first, end));
    lo = std::min(lo, last->first);
    hi = std::max(hi, last->second);
    ++last;
  }
  first = r.erase(first, last);
  r.insert(first, {lo, hi});
  if (!r.empty() && r.front().first <= s.contiguous) {
    s.contiguous = std::max(s.contiguous, r.front().second);
    r.erase(r.begin());
  }
  return (end - start) - overlap;
}

}  // namespace kvx
