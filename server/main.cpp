#include "core/log.hpp"

int main() {
    selvane::logLine("selvane: not yet serving");
    return 0;
}
