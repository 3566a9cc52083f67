// Standard streams that stay standard streams.
//
// A process started with descriptor 0, 1 or 2 closed would hand that number
// to the next file it opens (a log, a configuration's temporary file), and
// then its messages would go into that file. open_standard_descriptors puts
// /dev/null on any of the three that is closed (a pipe whose other end is
// closed where /dev/null cannot be opened); call it before any file is opened.
#pragma once

void open_standard_descriptors();
