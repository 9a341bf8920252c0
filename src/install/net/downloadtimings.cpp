/*
 * Supplies the default retry budget: three retries in a row without progress.
 */
#include "install/net/downloadtimings.h"

QList<int> lkDefaultRetryDelaysMs()
{
    return {1000, 2000, 4000};
}
