# Sourced by the build scripts: configure_build <folder> <cmake options...>
# configures the project in <folder> with Ninja and, when it is installed,
# ccache (hits across clones in other folders need the two settings below).
configure_build() {
  local dir=$1; shift
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  export CCACHE_BASEDIR=$root
  export CCACHE_NOHASHDIR=1
  # Three configurations of debug-info objects outgrow ccache's default 5 GB,
  # and evicting one configuration's objects makes its next build cold.
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$dir" -G Ninja "$@" "${launcher[@]}" >/dev/null
}
