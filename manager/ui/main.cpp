// halvesta_manager: the desktop token manager.
#include "manager/ui/program.h"

int main(int argc, char** argv) {
    return halvesta::manager::run_manager(argc, argv);
}
