#include <cstdio>

int main() {
    std::fputs("corvane-server: not built yet\n", stderr);
    return 1;
}
