// The signed-in workspace: its routes under hash routing (the program serves one entry file, and
// the location after "#" never reaches the asset handler), the invitation overlay and the room
// poller. The root gate shows it only in its workspace state, created afresh for each signed-in
// user; its code is a chunk of its own, which a page opening on onboarding or sign-in does not wait for.
import { useState } from "react";
import { createHashRouter, Navigate, RouterProvider, type RouteObject } from "react-router";
import { useAuth } from "../account/auth";
import { DevicesPage } from "../screens/devices/DevicesPage";
import { HomeScreen } from "../screens/home/HomeScreen";
import { InsightsPage } from "../screens/insights/InsightsPage";
import { PermissionsPage } from "../screens/permissions/PermissionsPage";
import { ProfilePage } from "../screens/profile/ProfilePage";
import { SchedulesPage } from "../screens/schedules/SchedulesPage";
import { SoundsPage } from "../screens/sounds/SoundsPage";
import { StudyRoomPage } from "../screens/studyroom/StudyRoomPage";
import { WorkspaceLayout } from "../workspace/WorkspaceLayout";
import { InviteOverlay } from "../workspace/InviteOverlay";
import { RoomPoller } from "../workspace/RoomPoller";

// The study room is mounted afresh for each signed-in user.
function StudyRoomRoute() {
  const userId = useAuth((s) => s.user?.id ?? "signed-out");
  return <StudyRoomPage key={userId} />;
}

export const WORKSPACE_ROUTES: RouteObject[] = [
  {
    element: <WorkspaceLayout />,
    children: [
      { path: "/", element: <HomeScreen /> },
      { path: "/study-room", element: <StudyRoomRoute /> },
      { path: "/devices", element: <DevicesPage /> },
      { path: "/schedules", element: <SchedulesPage /> },
      { path: "/permissions", element: <PermissionsPage /> },
      { path: "/insights", element: <InsightsPage /> },
      { path: "/sounds", element: <SoundsPage /> },
      { path: "/profile", element: <ProfilePage /> },
      { path: "*", element: <Navigate to="/" replace /> },
    ],
  },
];

function Routes() {
  const [router] = useState(() => createHashRouter(WORKSPACE_ROUTES));
  return <RouterProvider router={router} />;
}

export function Workspace() {
  return (
    <>
      <InviteOverlay />
      <RoomPoller />
      <Routes />
    </>
  );
}
