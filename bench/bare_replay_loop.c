/*
 * bare_replay_loop -l|-ln LOG: the floor a replay is measured against. Reads
 * the log with fgets, scans every row after the first with the row format
 * and prints as many fields as the replay of that mode prints, with printf:
 * the same reading and printing, without any estimation.
 */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc != 3 || (strcmp(argv[1], "-l") != 0 && strcmp(argv[1], "-ln") != 0)) {
        fprintf(stderr, "usage: bare_replay_loop -l|-ln LOG\n");
        return 2;
    }
    const int cb_stream = strcmp(argv[1], "-l") == 0;
    FILE* in = fopen(argv[2], "r");
    if (in == NULL) {
        perror(argv[2]);
        return 1;
    }
    char line[4096];
    int index = 0, asleep = 0;
    unsigned long long timestamp = 0;
    double bulk = 0, bulk_percent = 0, net = 0, charge = 0, discharge = 0, volts = 0, percent = 0;
    if (fgets(line, sizeof line, in) == NULL)
        return 0;
    while (fgets(line, sizeof line, in) != NULL) {
        sscanf(line, "%d,%llu,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%d", &index, &timestamp, &bulk,
               &bulk_percent, &net, &charge, &discharge, &volts, &percent, &asleep);
        if (cb_stream)
            printf("%d,%lf,%lf,%lf,%lf,%lf\n", index, bulk, bulk_percent, net, volts, percent);
        else
            printf("%d,%lf,%lf,%lf\n", index, bulk, net, volts);
    }
    fclose(in);
    return 0;
}
