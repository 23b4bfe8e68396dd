#include "conn.h"

namespace kvx {

void conn_wipe(ConnRecord& c) {
  secure_zero(&c, sizeof c);
  c.pointer_x = -1;
  c.pointer_y = -1;
}


}  // namespace kvx
