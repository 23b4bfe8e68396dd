#include "fit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quil::hostvideo {

int video_fit_size(int w, int h, int max_width, int vw, int vh, int* cw, int* ch) {
  int nw = 2, nh = 2;
  const bool view = vw >= 1 && vh >= 1;
  if (w >= 1 && h >= 1) {
    const double m = max_width > 0 ? max_width : kDefaultMaxWidth;
    double s = (m > 0 && m < w) ? m / w : 1.0;
    if (view) s = std::max(s / 8, std::min({double(vh) / h, double(vw) / w, s}));
    nh = int(std::lround(h * s)) & ~1;
    nw = int(std::lround(w * s)) & ~1;
    if (nh < 1) nh = 2;
    if (nw < 1) nw = 2;
  }
  const bool keep = *cw > 0 && *ch > 0 && std::abs(*cw - nw) <= 4 && std::abs(*ch - nh) <= 4;
  const bool view_holds = !view || (vw >= *cw && vh >= *ch) || vw < nw || vh < nh;
  if (!(keep && view_holds)) {
    *cw = nw;
    *ch = nh;
  }
  return keep ? 1 : 0;
}

}  // namespace quil::hostvideo
