#include "web_assets.h"

#include <map>
#include <vector>

namespace quil::desktop {

std::string web_mime_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".jpg", "image/jpeg"}};
  for (const auto& [ext, type] : kTypes)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  return "application/octet-stream";
}

const shell::Asset* web_asset(std::string_view path) {
  struct Table {
    std::vector<std::string> mimes;
    std::map<std::string_view, shell::Asset, std::less<>> by_path;
  };
  static const Table table = [] {
    Table t;
    t.mimes.reserve(kWebFileCount);
    for (unsigned long i = 0; i < kWebFileCount; ++i) t.mimes.push_back(web_mime_type(kWebFiles[i].path));
    for (unsigned long i = 0; i < kWebFileCount; ++i) {
      const EmbeddedFile& f = kWebFiles[i];
      t.by_path.emplace(f.path, shell::Asset{f.path, t.mimes[i],
                                             std::string_view(reinterpret_cast<const char*>(f.bytes), f.size)});
    }
    return t;
  }();
  auto it = table.by_path.find(path);
  return it == table.by_path.end() ? nullptr : &it->second;
}

}  // namespace quil::desktop
