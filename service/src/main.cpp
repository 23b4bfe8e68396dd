#include "quil/service/cli.h"

int main(int argc, char** argv) { return quil::service::service_cli_main(argc, argv); }
