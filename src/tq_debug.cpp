// The debug hooks and variables: exported, inert.
#include "tq_debug.h"

std::FILE* debug_file = nullptr;
std::FILE* rw_debug_file = nullptr;
bool console_is_open = false;
bool debug_file_is_open = false;
bool rw_debug_file_is_open = false;

void open_console() {}
void open_rw_debug_file() {}
void open_debug_file() {}
void close_console() {}
