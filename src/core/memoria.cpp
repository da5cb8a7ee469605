#include "src/core/memoria.hpp"

#include <malloc.h>

namespace tarvonic::memoria {

bool ajustar_o_alocador() { return ::mallopt(M_ARENA_MAX, ARENAS) == 1; }

// Unlike the trim at free, this returns free pages from the middle of every arena, not only the top.
void devolver_ao_sistema() { (void)::malloc_trim(0); }

}  // namespace tarvonic::memoria
