// vekmp-protect --server-id HEX24: reads a join password on standard input and prints the value
// of VekMP_JOIN_SECRET for that server: the hex text of the password protected for the current
// user, bound to the server id.

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/dataprotect/dataprotect.hpp"
#include "protocol/join_proof.hpp"

// Writes the secret to standard output and errors to standard error, so the output can be captured
// as it is. Returns 2 for wrong usage and 1 when the password is unfit or can't be protected.
int main(int argc, char** argv) {
    std::string server_id_text;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << "usage: vekmp-protect --server-id HEX24 < password\n"
                         "Reads a join password (1..128 printable bytes) on standard input and prints the value of\n"
                         "VekMP_JOIN_SECRET for that server: the password protected for the current user.\n";
            return 0;
        }
        // As the last word the option has no value to take and falls through to the error branch,
        // which tells the two cases apart.
        if (option == "--server-id" && i + 1 < argc) {
            server_id_text = argv[++i];
        } else {
            std::cerr << "vekmp-protect: " << (option == "--server-id" ? "missing value for " : "unknown option ")
                      << option << "\nusage: vekmp-protect --server-id HEX24 < password\n";
            return 2;
        }
    }
    const auto server_id = VekMP::normalize_server_id(server_id_text);
    if (!server_id) {
        std::cerr << "vekmp-protect: invalid value for --server-id (24 hexadecimal characters)\n";
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);
    // getline removes the line feed but leaves the carriage return of a CRLF line, which the check
    // for control bytes would reject.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    bool ok = !password.empty() && password.size() <= 128;
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass; as negative chars they
    // would fall below 0x20.
    for (unsigned char c : password) {
        if (c < 0x20 || c == 0x7F) ok = false;
    }
    if (!ok) {
        VekMP::Platform::secure_wipe(password);
        std::cerr << "vekmp-protect: the password must be 1..128 printable bytes\n";
        return 1;
    }
    // Built from the normalized id, not from the text as typed.
    const std::string entropy = std::string(VekMP::kJoinSecretEntropyPrefix) + *server_id;
    const auto blob = VekMP::Platform::DataProtector().protect(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                               password.size(), entropy);
    // Wiped before the result is looked at, so the failure path is covered too.
    VekMP::Platform::secure_wipe(password);
    if (!blob) {
        std::cerr << "vekmp-protect: could not protect the password\n";
        return 1;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : *blob) {
        // High half first: byte 0xA7 gives "a7".
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    std::cout << hex << "\n";
    return 0;
}
