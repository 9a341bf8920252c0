#include "install/net/transfercontrol.h"

void LKTransferControl::pause()
{
    // The count first: a request that sees the flag has seen the count as well.
    m_pauses.fetch_add(1);
    m_paused.store(true);
}

void LKTransferControl::resume()
{
    m_paused.store(false);
}
