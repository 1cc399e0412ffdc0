// kiv-bmcctl: one control command to the BMC emulator. Sends the JSON
// line given as the argument to the socket named by KIV_BMC_CONTROL and
// prints the answer line; exits 0 when the answer says "ok".
#include "testconstants.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Exits 2 when the argument or the environment is unusable and 1 when the exchange fails, the
// answer is no JSON object or its "ok" is false.
int main(int argc, char **argv)
{
    if (argc != 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        fprintf(
            argc == 2 ? stdout : stderr,
            "Usage: kiv-bmcctl JSON\n"
            "Sends one control command (a JSON object such as '{\"cmd\":\"healthlog\"}') to the\n"
            "emulator's control socket named by %s and prints its answer.\n",
            kivtest::kBmcControlEnv);
        return argc == 2 ? 0 : 2;
    }
    std::string line = argv[1];
    // A newline ends the command on the socket, so one inside would cut it short.
    if (line.find('\n') != std::string::npos) {
        fprintf(stderr, "kiv-bmcctl: the command must be one line\n");
        return 2;
    }
    const char *path = getenv(kivtest::kBmcControlEnv);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the closing null, so a path as long as the array is refused and the
    // strcpy below fits.
    if (!path || !*path || strlen(path) >= sizeof address.sun_path) {
        fprintf(stderr, "kiv-bmcctl: %s names no control socket\n", kivtest::kBmcControlEnv);
        return 2;
    }
    strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        perror("kiv-bmcctl: connect");
        return 1;
    }
    line.push_back('\n');
    // write may take only part of the line; the loop goes on from the first unsent byte.
    for (size_t sent = 0; sent < line.size();) {
        const ssize_t n = write(fd, line.data() + sent, line.size() - sent);
        if (n <= 0) {
            perror("kiv-bmcctl: write");
            return 1;
        }
        sent += size_t(n);
    }
    std::string answer;
    char buffer[65536];
    // The answer may come in pieces. End of stream or a read error stops the loop too, and what
    // came so far still counts.
    while (answer.find('\n') == std::string::npos) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        answer.append(buffer, size_t(n));
    }
    close(fd);
    answer = answer.substr(0, answer.find('\n'));
    if (answer.empty()) {
        fprintf(stderr, "kiv-bmcctl: no answer\n");
        return 1;
    }
    printf("%s\n", answer.c_str());
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(answer.data(), answer.data() + answer.size(), &value, &errors) ||
        !value.isObject())
        return 1;
    // A missing "ok" counts as success: {"paths":[]} gives 0, {"ok":false} gives 1.
    return value.get("ok", true).asBool() ? 0 : 1;
}
