// tovu-upower: Tovu's estimate on the system bus as org.freedesktop.UPower.
#include <cstdio>
#include <string>

#include "upower/publisher.h"
#include "upower/settings.h"

// Takes its settings from the command line, then prints the battery once or runs the service,
// whose result becomes the exit status; bad arguments give 2.
int main(int argc, char** argv)
{
    publisher_settings s;
    std::string error;
    if (!parse_publisher_arguments(argc, argv, &s, &error)) {
        std::fprintf(stderr, "tovu-upower: %s\n%s", error.c_str(), PUBLISHER_USAGE);
        return 2;
    }
    if (s.status_only)
        return print_status(s, stdout);
    return run_publisher(s);
}
