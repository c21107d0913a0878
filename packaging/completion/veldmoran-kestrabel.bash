# bash completion for vossikin and the tessark-* tools.
# Options and subcommands come from each tool's own --help, so they follow the tool; what
# an option's value or a positional argument is (a pack, a folder, free text) is known here.
# Installed once under each command's name, as bash-completion loads them by name.

# What follows an option, by "PROGRAM [SUBCOMMAND] OPTION": pack (.vkn), tsk, gguf, file,
# dir, a list of words, or text (free: nothing to offer).
declare -gA _vk_option_values=(
  ["vossikin search --k"]=text
  ["vossikin search --pack"]=pack
  ["vossikin recall --pack"]=pack
  ["vossikin ask --pack"]=pack
  ["vossikin search --rank"]="words:keyword best"
  ["vossikin ask --rank"]="words:keyword best"
  ["vossikin recall --max-hits"]=text
  ["vossikin build --name"]=text
  ["vossikin build --realm"]=text
  ["vossikin build -o"]=pack
  ["vossikin build --output"]=pack
  ["vossikin build --shard-tokens"]=text
  ["vossikin build -j"]=text
  ["vossikin build --threads"]=text
  ["vossikin figure -o"]=file
  ["vossikin figure --out"]=file
  ["vossikin ask --gguf"]=gguf
  ["vossikin ask --http-base"]=text
  ["vossikin serve --listen"]=text
  ["vossikin serve --token-file"]=file
  ["vossikin serve --threads"]=text
  ["vossikin serve --time-limit"]=text
  ["vossikin serve --max-figure-mib"]=text
  ["vossikin serve --max-connections-per-client"]=text
  ["vossikin serve --gguf"]=gguf
  ["vossikin serve --http-base"]=text
  ["tessark-shard --shard"]=dir
  ["tessark-shard --recall"]=text
  ["tessark-shard --decode"]=text
  ["tessark-shard --translate"]=text
  ["tessark-shard --lookup"]=text
  ["tessark-decode --out"]=file
  ["tessark-decode --key"]=text
  ["tessark-encode -o"]=file
  ["tessark-encode --out"]=file
  ["tessark-encode --lang"]="words:1 2"
  ["tessark-encode --key"]=text
  ["tessark-encode --grid-cols"]=text
)

# The first positional argument, by "PROGRAM [SUBCOMMAND]"; later ones are free text.
declare -gA _vk_positional_values=(
  ["vossikin info"]=pack
  ["vossikin stats"]=pack
  ["vossikin search"]=pack
  ["vossikin recall"]=pack
  ["vossikin build"]=dir
  ["vossikin figures"]=pack
  ["vossikin figure"]=pack
  ["vossikin ask"]=pack
  ["vossikin serve"]=pack
  ["tessark-shard"]=text
  ["tessark-decode"]=tsk
  ["tessark-inspect"]=tsk
  ["tessark-encode"]=file
)

# Commands whose every positional argument is of their positional kind (several packs).
declare -gA _vk_repeated_positionals=(
  ["vossikin serve"]=1
)

# The options and subcommands that `COMMAND... --help` lists.
_vk_help_words() {
  "$@" --help 2>/dev/null | awk '
    /^[A-Z][A-Za-z]*:$/ { section = $0; next }
    section == "Options:" && $1 ~ /^-/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }
    section == "Subcommands:" && NF > 0 { print $1 }'
}

# Offers what a value of KIND may be.
_vk_offer() {
  local kind=$1 cur=$2
  case $kind in
    text) ;;
    words:*) mapfile -t COMPREPLY < <(compgen -W "${kind#words:}" -- "$cur") ;;
    dir)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      ;;
    file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
    *)  # a file type: its files and the folders that may hold them
      local ext=$kind
      [[ $kind == pack ]] && ext=vkn
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X "!*.$ext" -- "$cur")
      ;;
  esac
}

_vk_complete() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 1)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local program=${COMP_WORDS[0]##*/}
  local command=("${COMP_WORDS[0]}") key=$program i
  local -a positionals=()
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    local word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      continue
    elif [[ -n ${_vk_option_values["$key ${COMP_WORDS[i - 1]}"]+set} && ${COMP_WORDS[i - 1]} == -* ]]; then
      continue  # an option's value
    elif [[ $program == vossikin && ${#command[@]} -eq 1 ]]; then
      command+=("$word")  # the subcommand
      key="$program $word"
    else
      positionals+=("$word")
    fi
  done

  if [[ $prev == -* && -n ${_vk_option_values["$key $prev"]+set} ]]; then
    _vk_offer "${_vk_option_values["$key $prev"]}" "$cur"
    return
  fi
  if [[ $cur == -* || ($program == vossikin && ${#command[@]} -eq 1) ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_vk_help_words "${command[@]}")" -- "$cur")
    return
  fi
  if ((${#positionals[@]} == 0 || ${_vk_repeated_positionals["$key"]:-0})) &&
     [[ -n ${_vk_positional_values["$key"]+set} ]]; then
    _vk_offer "${_vk_positional_values["$key"]}" "$cur"
  fi
}

complete -F _vk_complete vossikin tessark-shard tessark-decode tessark-inspect tessark-encode
