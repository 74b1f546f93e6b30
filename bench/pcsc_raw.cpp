// Baseline for the PC/SC read: the three calls of one read with a card on the
// reader (connect, GET UID, disconnect unpowering) in a loop on one context.
// Prints the median time of one read in microseconds.
//   pcsc_raw [COUNT]
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 300;
    SCARDCONTEXT context{};
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "pcsc_raw: no PC/SC service\n");
        return 1;
    }
    char names[4096];
    DWORD size = sizeof names;
    if (SCardListReaders(context, nullptr, names, &size) != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "pcsc_raw: no reader\n");
        return 1;
    }
    const std::string reader = names;  // the first one listed
    const BYTE get_uid[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        SCARDHANDLE card{};
        DWORD protocol = 0;
        if (SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) != SCARD_S_SUCCESS) {
            std::fprintf(stderr, "pcsc_raw: no card\n");
            return 1;
        }
        BYTE answer[258];
        DWORD length = sizeof answer;
        const LONG sent = SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1,
                                        get_uid, sizeof get_uid, nullptr, answer, &length);
        SCardDisconnect(card, SCARD_UNPOWER_CARD);
        if (sent != SCARD_S_SUCCESS || length < 2 || answer[length - 2] != 0x90) {
            std::fprintf(stderr, "pcsc_raw: no UID\n");
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(
                             std::chrono::steady_clock::now() - start).count());
    }
    SCardReleaseContext(context);
    std::nth_element(micros.begin(), micros.begin() + count / 2, micros.end());
    std::printf("%.0f\n", micros[count / 2]);
    return 0;
}
