// Never compiled: the scratch project is only configured.
#include "quil/host/worker.h"
int main() { return 0; }
