// What to tell the user about a device adb sees but cannot use, and the
// steps that get a phone to show up at all; anchors are sections of the USB
// guide on the documentation site.

export const ANCHOR_NOT_SHOWING = "o-aparelho-nao-aparece";
export const ANCHOR_INSTALL_ERRORS = "erros-na-instalacao";

export interface StateHelp {
  text: string;
  anchor: string;
}

const stateHelp: Record<string, StateHelp> = {
  unauthorized: {
    text: "Desbloqueie o aparelho e toque em Permitir",
    anchor: "o-aparelho-pede-permissao-ou-aparece-como-nao-autorizado",
  },
  offline: { text: "Sem resposta. Reconecte o cabo ou reinicie o ADB", anchor: "o-aparelho-aparece-como-offline" },
  "no-permissions": { text: "O sistema bloqueou o acesso USB", anchor: "linux-aparelho-sem-permissao" },
  recovery: { text: "Em modo de recuperação. Reinicie o aparelho", anchor: ANCHOR_NOT_SHOWING },
  sideload: { text: "Em modo de recuperação. Reinicie o aparelho", anchor: ANCHOR_NOT_SHOWING },
  bootloader: { text: "Em modo bootloader. Reinicie o aparelho", anchor: ANCHOR_NOT_SHOWING },
};

// None for a ready device; the state word itself for a state not listed.
export function adbStateHelp(state: string): StateHelp | null {
  if (state === "device") return null;
  return Object.hasOwn(stateHelp, state) ? stateHelp[state] : { text: state, anchor: ANCHOR_NOT_SHOWING };
}

export interface HelpStep {
  title: string;
  text: string;
  anchor: string;
}

export const usbHelpSteps: readonly HelpStep[] = [
  {
    title: "Use um cabo de dados",
    text: "Muitos cabos só carregam. Teste outro cabo e ligue direto numa porta do computador, sem hub ou extensão.",
    anchor: ANCHOR_NOT_SHOWING,
  },
  {
    title: "Ligue a depuração USB",
    text: "Configurações › Sobre o telefone › toque 7 vezes em Número da versão. Depois, Sistema › Opções do desenvolvedor › Depuração USB.",
    anchor: "ligar-a-depuracao-usb",
  },
  {
    title: "Aceite a autorização no aparelho",
    text: 'Com a tela desbloqueada, aparece "Permitir depuração USB?". Marque "Sempre permitir deste computador" e toque em Permitir.',
    anchor: "o-aparelho-pede-permissao-ou-aparece-como-nao-autorizado",
  },
  {
    title: "Troque o modo USB",
    text: 'Puxe a barra de notificações, toque em "Carregando este dispositivo via USB" e escolha "Transferência de arquivos".',
    anchor: ANCHOR_NOT_SHOWING,
  },
  {
    title: "No Windows, instale o driver do fabricante",
    text: "Samsung, Motorola, LG e outras marcas precisam do driver USB próprio para o Windows enxergar a depuração.",
    anchor: "windows-driver-usb-do-fabricante",
  },
  {
    title: "Ainda nada?",
    text: 'Clique em Reiniciar ADB. No aparelho, desligue e ligue a depuração USB, ou use "Revogar autorizações de depuração USB" e conecte de novo.',
    anchor: "ainda-nao-funcionou",
  },
];
