// The results of a native benchmark as data, in the columns of the R
// scripts' files (bench/results.R): script, case, measure, value, settings,
// commit, date, cores; one row per figure, written to
// $QV_BENCH_DIR/<script>.csv (default build/bench/, relative to the working
// directory) when the program ends.  The commit is $QV_BENCH_COMMIT (the
// Makefile sets it from git rev-parse --short HEAD), else NA.
#ifndef QUORVANE_BENCH_RESULTS_H
#define QUORVANE_BENCH_RESULTS_H

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace qvbench {

class Results {
public:
    Results(std::string script, std::string settings)
        : script_(std::move(script)), settings_(std::move(settings)) {}

    void add(const std::string &case_, const std::string &measure, double value) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.7g", value);
        rows_.push_back({case_, measure, buf});
    }
    void add(const std::string &case_, const std::string &measure, const std::string &value) {
        rows_.push_back({case_, measure, value});
    }

    // Writes the file; false (and a line on stderr) when it cannot.
    bool write() const {
        const char *dir = std::getenv("QV_BENCH_DIR");
        const std::string path = std::string(dir && *dir ? dir : "build/bench") + "/" + script_ + ".csv";
        std::FILE *f = std::fopen(path.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "results: cannot write %s\n", path.c_str());
            return false;
        }
        const char *commit = std::getenv("QV_BENCH_COMMIT");
        const std::string c = commit && *commit ? quote(commit) : "NA";
        char date[32];
        const std::time_t now = std::time(nullptr);
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
        std::fprintf(f, "\"script\",\"case\",\"measure\",\"value\",\"settings\",\"commit\",\"date\",\"cores\"\n");
        for (const Row &r : rows_)
            std::fprintf(f, "%s,%s,%s,%s,%s,%s,\"%s\",%u\n", quote(script_).c_str(), quote(r.case_).c_str(),
                         quote(r.measure).c_str(), quote(r.value).c_str(), quote(settings_).c_str(), c.c_str(),
                         date, std::thread::hardware_concurrency());
        std::fclose(f);
        std::printf("results: %s (%zu figures)\n", path.c_str(), rows_.size());
        return true;
    }

private:
    struct Row {
        std::string case_, measure, value;
    };
    static std::string quote(const std::string &s) {
        std::string q = "\"";
        for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        return q + "\"";
    }
    std::string script_, settings_;
    std::vector<Row> rows_;
};

}  // namespace qvbench

#endif
