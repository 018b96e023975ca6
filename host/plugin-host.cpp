/*  plugin-host -- a small stand-in for the bcftools plugin command.

    It finds a plugin shared object, loads it with the dynamic loader and
    calls its entry points the way the real host does: run(argc, argv) with
    argv[0] the plugin's name and getopt's scanner untouched. The host links
    htslib, so the plugin's htslib calls resolve to this process's copy.

    Usage:
      plugin-host +NAME [plugin options]   run a plugin
      plugin-host -l                       list the plugins found
      plugin-host -v +NAME                 print the versions a plugin was built for

    Plugins are searched in the colon-separated directories of
    BCFTOOLS_PLUGINS, then in ../libexec/bcftools beside this executable,
    then in the build tree's plugin folder.
*/

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <htslib/hts.h>

#ifndef PLUGIN_HOST_BUILD_DIR
#define PLUGIN_HOST_BUILD_DIR ""
#endif

typedef void (*version_fn)(const char **, const char **);
typedef const char *(*about_fn)(void);
typedef int (*run_fn)(int, char **);

struct plugin_t {
    void *handle;
    std::string path;
    version_fn version;
    about_fn about;
    run_fn run;
};

static std::vector<std::string> plugin_dirs()
{
    std::vector<std::string> dirs;
    const char *env = getenv("BCFTOOLS_PLUGINS");
    if (env) {
        std::string all(env);
        size_t start = 0;
        while (start <= all.size()) {
            size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            if (end > start) dirs.push_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    char exe[PATH_MAX];
    ssize_t l = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (l > 0) {
        exe[l] = 0;
        std::string dir(exe);
        dir = dir.substr(0, dir.rfind('/'));
        dirs.push_back(dir + "/../libexec/bcftools");
    }
    if (*PLUGIN_HOST_BUILD_DIR) dirs.push_back(PLUGIN_HOST_BUILD_DIR);
    return dirs;
}

static std::string find_plugin(const std::string &name, const std::vector<std::string> &dirs)
{
    for (const std::string &dir : dirs) {
        std::string path = dir + "/" + name + ".so";
        if (access(path.c_str(), F_OK) == 0) return path;
    }
    return std::string();
}

/* Loads and resolves a plugin; on failure prints one line and returns -1. */
static int load_plugin(const std::string &path, plugin_t *plugin)
{
    plugin->path = path;
    plugin->handle = dlopen(path.c_str(), RTLD_NOW);
    if (!plugin->handle) {
        fprintf(stderr, "plugin-host: cannot load %s: %s\n", path.c_str(), dlerror());
        return -1;
    }
    const char *names[] = {"version", "about", "run"};
    void *syms[3];
    for (int i = 0; i < 3; i++) {
        dlerror();
        syms[i] = dlsym(plugin->handle, names[i]);
        if (!syms[i]) {
            const char *why = dlerror();
            fprintf(stderr, "plugin-host: cannot load %s: no entry point %s: %s\n", path.c_str(),
                    names[i], why ? why : "symbol is null");
            return -1;
        }
    }
    plugin->version = (version_fn)syms[0];
    plugin->about = (about_fn)syms[1];
    plugin->run = (run_fn)syms[2];
    return 0;
}

static int open_named_plugin(const char *arg, plugin_t *plugin)
{
    std::string name(arg + 1);
    std::vector<std::string> dirs = plugin_dirs();
    std::string path = find_plugin(name, dirs);
    if (path.empty()) {
        std::string where;
        for (const std::string &d : dirs) where += (where.empty() ? "" : ":") + d;
        fprintf(stderr, "plugin-host: cannot load %s.so: not found in %s\n", name.c_str(),
                where.c_str());
        return -1;
    }
    return load_plugin(path, plugin);
}

static int list_plugins()
{
    std::vector<std::string> seen;
    for (const std::string &dir : plugin_dirs()) {
        DIR *d = opendir(dir.c_str());
        if (!d) continue;
        while (struct dirent *e = readdir(d)) {
            std::string f(e->d_name);
            if (f.size() < 4 || f.compare(f.size() - 3, 3, ".so") != 0) continue;
            std::string name = f.substr(0, f.size() - 3);
            bool dup = false;
            for (const std::string &s : seen) dup = dup || s == name;
            if (dup) continue;
            seen.push_back(name);
            plugin_t plugin;
            if (load_plugin(dir + "/" + f, &plugin) < 0) continue;
            printf("\n-- %s --\n%s", name.c_str(), plugin.about());
        }
        closedir(d);
    }
    return 0;
}

static void usage()
{
    fprintf(stderr,
            "Usage: plugin-host +NAME [plugin options]\n"
            "       plugin-host -l\n"
            "       plugin-host -v +NAME\n");
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "-l") == 0) return list_plugins();
    if (argc == 3 && strcmp(argv[1], "-v") == 0 && argv[2][0] == '+') {
        plugin_t plugin;
        if (open_named_plugin(argv[2], &plugin) < 0) return 1;
        const char *host_version = NULL, *hts = NULL;
        plugin.version(&host_version, &hts);
        printf("bcftools %s\nhtslib %s\n", host_version, hts);
        return 0;
    }
    if (argc >= 2 && argv[1][0] == '+' && argv[1][1]) {
        plugin_t plugin;
        if (open_named_plugin(argv[1], &plugin) < 0) return 1;
        // The plugin sees its own name as argv[0], as under the real host.
        argv[1] = argv[1] + 1;
        return plugin.run(argc - 1, argv + 1);
    }
    usage();
    // The host's only reference to htslib. Without one, a linker that links
    // as needed (this toolchain's default) leaves libhts out of the host, and
    // the plugin, which does not link htslib itself, finds none of its
    // symbols when it is loaded. Where the call stands does not matter.
    (void)hts_version();
    return 1;
}
