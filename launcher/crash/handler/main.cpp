// QavraMacCrashHandler: sends the crash reports a launcher run left in its database.
//   QavraMacCrashHandler --database <folder> --dsn <dsn>
// Exit status 0 when every report was sent (or there was none), 1 when some remain, 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "crash/CrashReporter.h"

int main(int argc, char** argv) {
    std::string database, dsn;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--database") == 0)
            database = argv[i + 1];
        else if (std::strcmp(argv[i], "--dsn") == 0)
            dsn = argv[i + 1];
    }
    if (database.empty() || dsn.empty() || !qavra::crash::ParseDsn(dsn)) {
        std::fprintf(stderr, "usage: %s --database <folder> --dsn <https dsn>\n", argv[0]);
        return 2;
    }
    int sent = qavra::crash::SendPendingReports(database, dsn);
    std::size_t left = qavra::crash::ListStoredReports(database).size();
    std::printf("sent %d, pending %zu\n", sent, left);
    return left == 0 ? 0 : 1;
}
