// Test helper: a second agent process updating one counter of the
// settings document through the store, as the service or a command does.
//   kiv-test-documentwriter command|service KEY COUNT
#include "global.h"
#include "state/jsoninterface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// As in the test that starts it: many rewrites, a smaller quarantine.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16";
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s command|service KEY COUNT\n", argv[0]);
        return 2;
    }
    CGlobal::m_isServiceMode = strcmp(argv[1], "service") == 0;
    const QString key = QString::fromLocal8Bit(argv[2]);
    const int count = atoi(argv[3]);
    CJsonInterface store(false, true, nullptr);
    const QString document = QStringLiteral("CKIVSettingsData");
    for (int i = 0; i < count; ++i) {
        const int value = store.getInt(document, key);
        if (store.setInt(document, key, (value < 0 ? 0 : value) + 1, std::nullopt, false) != 0)
            return 1;
    }
    return 0;
}
