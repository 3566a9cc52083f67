#include "frame/linereader.h"
char* __fgetln_int_buf = nullptr;
size_t __fgetln_int_len = 0;
char* fgetln(FILE*, size_t* length) { *length = 0; return nullptr; }
int read_delimited(char**, size_t*, int, FILE*) { return -1; }
