// The project's own lint rules for the browser client (see eslint.config.mjs).
import path from "node:path";

// The linted file's path from the repository root, with forward slashes.
function fileOf(context, root) {
  return path.relative(root, context.filename).split(path.sep).join("/");
}

function isWindowMember(node) {
  return node && node.type === "MemberExpression" && !node.computed &&
    node.object.type === "Identifier" && node.object.name === "window" &&
    node.property.type === "Identifier";
}

// Each window.Selvane* module is assigned in its home file only, and every
// module a script names exists, so a misspelt module name fails the lint
// instead of reading undefined at run time. Options: { modules: {name: file},
// root: the repository root }.
const moduleHome = {
  meta: {
    type: "problem",
    schema: [{ type: "object", properties: { modules: { type: "object" }, root: { type: "string" } } }],
  },
  create(context) {
    const { modules = {}, root = "" } = context.options[0] || {};
    const file = fileOf(context, root);
    return {
      // D.requireModules(owner, ["SelvaneX", ...]) names modules as texts.
      CallExpression(node) {
        const callee = node.callee;
        if (callee.type !== "MemberExpression" || callee.computed || callee.property.name !== "requireModules") return;
        const list = node.arguments[1];
        if (!list || list.type !== "ArrayExpression") return;
        for (const item of list.elements) {
          if (item && item.type === "Literal" && !Object.prototype.hasOwnProperty.call(modules, item.value)) {
            context.report({ node: item, message: `${item.value} is no shared module; the modules are listed in tests/browser/eslint.config.mjs` });
          }
        }
      },
      MemberExpression(node) {
        if (!isWindowMember(node) || !/^Selvane[A-Z]/.test(node.property.name)) return;
        const name = node.property.name;
        const home = modules[name];
        if (!home) {
          context.report({ node, message: `window.${name} is no shared module; the modules are listed in tests/browser/eslint.config.mjs` });
          return;
        }
        const assigned = node.parent.type === "AssignmentExpression" && node.parent.left === node;
        if (assigned && home !== file) {
          context.report({ node, message: `window.${name} is defined in ${home} only` });
        }
      },
    };
  },
};

// A helper the pages share lives in its module; a script that declares a
// function of the same name keeps a copy of it. Options: { helpers:
// {name: {name: "SelvaneX.name", home: "web/x.js"}}, standalone: [files
// that must run without any other script], root }.
const sharedHelperHome = {
  meta: {
    type: "problem",
    schema: [{
      type: "object",
      properties: { helpers: { type: "object" }, standalone: { type: "array" }, root: { type: "string" } },
    }],
  },
  create(context) {
    const { helpers = {}, standalone = [], root = "" } = context.options[0] || {};
    const file = fileOf(context, root);
    if (standalone.includes(file)) return {};
    function check(idNode) {
      if (!idNode || idNode.type !== "Identifier") return;
      if (!Object.prototype.hasOwnProperty.call(helpers, idNode.name)) return;
      const use = helpers[idNode.name];
      if (use.home === file) return;
      context.report({ node: idNode, message: `'${idNode.name}' copies a shared helper: use ${use.name} (${use.home})` });
    }
    return {
      FunctionDeclaration(node) {
        check(node.id);
      },
      VariableDeclarator(node) {
        if (node.init && (node.init.type === "FunctionExpression" || node.init.type === "ArrowFunctionExpression")) check(node.id);
      },
    };
  },
};

// A storage key the pages share is spelled in its home only; the others
// ask the home's functions. Options: { texts: {text: "web/x.js"}, root }.
const sharedTextHome = {
  meta: {
    type: "problem",
    schema: [{ type: "object", properties: { texts: { type: "object" }, root: { type: "string" } } }],
  },
  create(context) {
    const { texts = {}, root = "" } = context.options[0] || {};
    const file = fileOf(context, root);
    return {
      Literal(node) {
        if (typeof node.value !== "string" || !Object.prototype.hasOwnProperty.call(texts, node.value)) return;
        if (texts[node.value] === file) return;
        context.report({ node, message: `"${node.value}" is spelled in ${texts[node.value]} only; use its functions` });
      },
    };
  },
};

// Marks the names that other scripts of a shared-state group read as used,
// the way an "exported" comment would, so no-unused-vars reports the rest.
const usedByOtherScripts = {
  meta: { type: "problem", schema: [{ type: "array", items: { type: "string" } }] },
  create(context) {
    const names = context.options[0] || [];
    return {
      Program(node) {
        for (const name of names) context.sourceCode.markVariableAsUsed(name, node);
      },
    };
  },
};

// callPlayerHook("name") names a hook of the desktop player's list, so a
// script that calls a hook the list lacks fails the lint instead of logging
// an error on every call. Options: { hooks: [names] }.
const playerHook = {
  meta: { type: "problem", schema: [{ type: "object", properties: { hooks: { type: "array", items: { type: "string" } } } }] },
  create(context) {
    const { hooks = [] } = context.options[0] || {};
    return {
      CallExpression(node) {
        if (node.callee.type !== "Identifier" || node.callee.name !== "callPlayerHook") return;
        const name = node.arguments[0];
        if (name && name.type === "Literal" && typeof name.value === "string" && !hooks.includes(name.value)) {
          context.report({ node: name, message: `${name.value} is no player hook; the hooks are listed in PLAYER_HOOKS (web/player_core.js)` });
        }
      },
    };
  },
};

export default {
  rules: {
    "player-hook": playerHook,
    "module-home": moduleHome,
    "shared-helper-home": sharedHelperHome,
    "shared-text-home": sharedTextHome,
    "used-by-other-scripts": usedByOtherScripts,
  },
};
