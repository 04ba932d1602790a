#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::puts("rudosim: stand-ins for KORVAnet routers and the maker's site (nothing to simulate yet)");
    return 0;
}
