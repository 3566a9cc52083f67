#include "frame/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/fatal.h"
#include "frame/linereader.h"
#include "frame/settings.h"

struct config_key {
    const char* key;
    double settings::*field;
};

static const config_key CONFIG_KEYS[] = {
    {"cc", &settings::cc},
    {"cb", &settings::cb},
    {"re", &settings::re},
    {"rc", &settings::rc},
    {"cf", &settings::charge_scale},
    {"vf", &settings::voltage_scale},
    {"lr", &settings::observer_rate},
    {"sl", &settings::cb_slope},
    {"se", &settings::sleep_error},
};

void read_config(const char* path)
{
    FILE* file = open_text_file(path);
    if (file == nullptr) {
        std::printf("Warning: Failed to open config file %s\n", path);
        return;
    }
    size_t length = 0;
    char* line;
    while ((line = fgetln(file, &length)) != nullptr) {
        // The key ends at the first '=', CR or LF; the value keeps the rest
        // of the line, its line end included (the converter stops at it).
        size_t key_end = std::strcspn(line, "=\r\n");
        char* value = line + key_end;
        if (*value != '\0') {
            *value = '\0';
            ++value;
        }
        for (const config_key& k : CONFIG_KEYS) {
            if (std::strcmp(line, k.key) == 0) {
                tovu.*k.field = parse_real_parameter(value);
                break;
            }
        }
    }
    std::fclose(file);
}

// The file to replace: the target of a symbolic link rather than the link,
// so that a linked configuration stays linked.
static std::string replacement_target(const char* path)
{
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != nullptr)
        return resolved;
    return path;
}

// Writes the nine lines into the open temporary file and makes them durable.
// Every step is checked: a short write must not become the configuration.
static bool write_config_lines(FILE* out, mode_t mode)
{
    bool ok = std::fprintf(out, "cc=%6.9lf\n", tovu.cc) >= 0;
    ok = ok && std::fprintf(out, "cb=%6.9lf\n", tovu.cb) >= 0;
    ok = ok && std::fprintf(out, "rc=%6.9lf\n", tovu.rc) >= 0;
    ok = ok && std::fprintf(out, "re=%6.9lf\n", tovu.re) >= 0;
    ok = ok && std::fprintf(out, "vf=%6.9lf\n", tovu.voltage_scale) >= 0;
    ok = ok && std::fprintf(out, "cf=%6.9lf\n", tovu.charge_scale) >= 0;
    ok = ok && std::fprintf(out, "lr=%6.9lf\n", tovu.observer_rate) >= 0;
    ok = ok && std::fprintf(out, "sl=%6.9lf\n", tovu.cb_slope) >= 0;
    ok = ok && std::fprintf(out, "se=%6.9lf\n", tovu.sleep_error) >= 0;
    ok = ok && std::fflush(out) == 0;
    ok = ok && fchmod(fileno(out), mode) == 0;
    ok = ok && fsync(fileno(out)) == 0;
    return ok;
}

void write_config()
{
    // The new content goes to a temporary file beside the old one and is
    // renamed over it only when complete: a reader (a daemon reload) sees
    // either the old file or the new one, never a half-written one.
    const std::string target = replacement_target(tovu.config_path);
    std::string temp = target + ".XXXXXX";

    // The replacement keeps the old file's permission bits; a new file gets
    // what creating it directly would have given.
    mode_t mode;
    struct stat old_state;
    if (stat(target.c_str(), &old_state) == 0) {
        mode = old_state.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }

    bool ok = false;
    int fd = mkstemp(&temp[0]);
    if (fd >= 0) {
        FILE* out = fdopen(fd, "w");
        if (out == nullptr) {
            close(fd);
        } else {
            ok = write_config_lines(out, mode);
            ok = (std::fclose(out) == 0) && ok;
        }
        ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
        if (!ok)
            std::remove(temp.c_str());
    }
    if (!ok)
        tovu_fatal(-3, "Could not open config file for writing!\n");

    // Make the rename itself durable. The new file is already in place, so
    // a failure here does not undo the write.
    std::string directory = target.substr(0, target.find_last_of('/') + 1);
    if (directory.empty())
        directory = ".";
    int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
}
