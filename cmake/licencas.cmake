# Open-source components linked into the agent, one line each:
#   tarvonic_licenca(COMPONENT VERSION SPDX "LICENCE NAME" DEBIAN_PACKAGE_WITH_THE_TEXT)
# Components under the same licence share one section of "tarvonic licencas".
include(${CMAKE_CURRENT_LIST_DIR}/licencas_gerar.cmake)

tarvonic_licenca("Boost" "${Boost_VERSION_STRING}" "BSL-1.0" "Boost Software License 1.0" libboost1.81-dev)
tarvonic_licenca("OpenSSL" "${OPENSSL_VERSION}" "Apache-2.0" "Apache License 2.0" libssl3)

tarvonic_gerar_licencas(tarvonic_core)
