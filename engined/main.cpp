#include "engined/Engine.h"

// Arguments are ignored: everything arrives over standard input.
int main()
{
    return talmira::runEngine();
}
