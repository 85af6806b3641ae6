// tolv-spank.so: a SPANK plugin with which SLURM runs the batch script of every job (of the
// partitions named) under tolv-run, so that a plain `sbatch job.sh` is monitored.
//
// In the batch step's task, just before slurmstepd executes the script (slurm_spank_task_init,
// as the job's user, with the job's environment), the plugin puts its launcher in the script's
// place: argv[0] becomes tolv-slurm-task, which finds the script and tolv-run's settings in the
// environment and executes `tolv-run [OPTIONS] -- SCRIPT ARG...`. Everything slurmstepd does
// before the script (TaskProlog, its exports, limits, binding) stays as it is. When anything is
// missing the script runs as it would without the plugin.
//
// plugstack.conf:  optional <libdir>/tolv/slurm/tolv-spank.so [ARG...]
//   run=PATH         tolv-run (default: the installed one)
//   task=PATH        the launcher (default: the installed tolv-slurm-task)
//   head_path=DIR    HEAD_PATH for jobs that have none (the servlet's .props files)
//   heartbeat=SECONDS, tail=LINES   tolv-run's --heartbeat and --tail
//   partitions=A,B   only jobs of these partitions (default: all)
// A job whose environment has TOLV_SLURM=off is left alone.
#include <slurm/slurm.h>
extern "C" { // the header declares the plugin's functions outside its own extern "C"
#include <slurm/spank.h>
}

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// What SLURM's plugin loader looks up, with C linkage and visible (a const of C++ alone would
// stay within the file).
extern "C" {
extern const char plugin_name[];
extern const char plugin_type[];
extern const unsigned int plugin_version;
extern const unsigned int spank_plugin_version;
SPANK_PLUGIN(tolv, 1)
}

namespace {

struct Settings {
    std::string run = TOLV_SLURM_RUN_PATH;
    std::string task = TOLV_SLURM_TASK_PATH;
    std::string headPath;
    std::string options; // tolv-run's options, blank-separated
    std::string partitions; // ",a,b," or empty for all
};

Settings settings;

bool digitsOnly(const std::string& text) {
    return !text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string::npos;
}

/// Takes one plugstack argument; false when it is not one of the plugin's.
bool take(const std::string& argument) {
    const std::size_t equals = argument.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    const std::string key = argument.substr(0, equals);
    const std::string value = argument.substr(equals + 1);
    if (key == "run" && !value.empty()) {
        settings.run = value;
    } else if (key == "task" && !value.empty()) {
        settings.task = value;
    } else if (key == "head_path") {
        settings.headPath = value;
    } else if ((key == "heartbeat" || key == "tail") && digitsOnly(value)) {
        settings.options += " --" + key + " " + value;
    } else if (key == "partitions") {
        settings.partitions = value.empty() ? "" : "," + value + ",";
    } else {
        return false;
    }
    return true;
}

/// The job's variable, or empty.
std::string jobVariable(spank_t spank, const char* name) {
    char value[4096];
    if (spank_getenv(spank, name, value, sizeof value) != ESPANK_SUCCESS) {
        return "";
    }
    return value;
}

bool wanted(spank_t spank) {
    uint32_t step = 0;
    if (spank_get_item(spank, S_JOB_STEPID, &step) != ESPANK_SUCCESS || step != SLURM_BATCH_SCRIPT) {
        return false;
    }
    if (jobVariable(spank, "TOLV_SLURM") == "off") {
        return false;
    }
    if (settings.partitions.empty()) {
        return true;
    }
    const std::string partition = jobVariable(spank, "SLURM_JOB_PARTITION");
    return !partition.empty() && settings.partitions.find("," + partition + ",") != std::string::npos;
}

} // namespace

extern "C" int slurm_spank_init(spank_t spank, int argc, char** argv) {
    if (spank_remote(spank) != 1) {
        return ESPANK_SUCCESS;
    }
    for (int i = 0; i < argc; ++i) {
        if (!take(argv[i])) {
            slurm_error("tolv: unknown argument in plugstack.conf ignored: %s", argv[i]);
        }
    }
    return ESPANK_SUCCESS;
}

extern "C" int slurm_spank_task_init(spank_t spank, int, char**) {
    if (!wanted(spank)) {
        return ESPANK_SUCCESS;
    }
    int count = 0;
    char** arguments = nullptr;
    if (spank_get_item(spank, S_JOB_ARGV, &count, &arguments) != ESPANK_SUCCESS || count < 1 ||
        arguments == nullptr || arguments[0] == nullptr) {
        return ESPANK_SUCCESS;
    }
    if (::access(settings.task.c_str(), X_OK) != 0 || ::access(settings.run.c_str(), X_OK) != 0) {
        slurm_error("tolv: %s or %s cannot be executed: the batch script runs unmonitored",
                    settings.task.c_str(), settings.run.c_str());
        return ESPANK_SUCCESS;
    }
    char* launcher = ::strdup(settings.task.c_str());
    if (launcher == nullptr || spank_setenv(spank, "TOLV_SLURM_COMMAND", arguments[0], 1) != ESPANK_SUCCESS ||
        spank_setenv(spank, "TOLV_SLURM_RUN", settings.run.c_str(), 1) != ESPANK_SUCCESS ||
        spank_setenv(spank, "TOLV_SLURM_OPTIONS", settings.options.c_str(), 1) != ESPANK_SUCCESS) {
        std::free(launcher);
        return ESPANK_SUCCESS;
    }
    if (!settings.headPath.empty()) {
        spank_setenv(spank, "HEAD_PATH", settings.headPath.c_str(), 0); // the job's own wins
    }
    // The process executes argv[0] right after this hook; the launcher takes the script's place
    // (the old text stays where it is: slurmstepd's, not the plugin's to free).
    arguments[0] = launcher;
    return ESPANK_SUCCESS;
}
